// Which parts of a text note show: the head (its heading) and the body (its text).
export const kHeadingPlaceholder = 'HEADING';

export interface NoteState {
  selected: boolean;
  editing: boolean;
  headingBlank: boolean;
  bodyEmpty: boolean;
}

export function noteSections(s: NoteState): { head: boolean; body: boolean } {
  const open = s.selected || s.editing;
  return { head: open || !s.headingBlank || s.bodyEmpty, body: open || !s.bodyEmpty || s.headingBlank };
}
