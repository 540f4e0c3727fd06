// Where a record's content failed, from what Vue tells an error boundary: while it was drawn (its
// setup, render or update: the content is drawn again), or in one of its handlers (an event, a
// watcher: the record stays as it is). A development build names the place in words, a
// production build by the address of its entry in Vue's error reference ("…#runtime-6").
export type FailurePlace = 'drawing' | 'handler';

const kHandlerWords = ['native event handler', 'component event handler', 'watcher callback', 'app errorHandler'];
// the codes of those four places in a production build
const kHandlerCodes = new Set(['5', '6', '3', '10']);

export function failurePlace(info: string): FailurePlace {
  const code = /#runtime-(\w+)$/.exec(info)?.[1];
  if (code !== undefined) return kHandlerCodes.has(code) ? 'handler' : 'drawing';
  return kHandlerWords.some((words) => info.includes(words)) ? 'handler' : 'drawing';
}
