// The board search's matches in a note: every case-insensitive occurrence of the trimmed query
// (two characters or more) in a text block, marked with "pavlet-search-hit".
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';

export const kSearchHitClass = 'pavlet-search-hit';
export const kMinQueryLength = 2;
const searchKey = new PluginKey<{ query: string; set: DecorationSet }>('pavletSearchHits');

/** [from, to) of every match in the document, in document positions. */
export function searchHits(doc: PMNode, rawQuery: string): [number, number][] {
  const query = rawQuery.trim().toLowerCase();
  if (query.length < kMinQueryLength) return [];
  const hits: [number, number][] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    // the block's text with the position of each unit; other inline nodes break a match
    let text = '';
    const at: number[] = [];
    node.forEach((child, offset) => {
      const start = pos + 1 + offset;
      if (child.isText) {
        for (let i = 0; i < child.text!.length; i++) at.push(start + i);
        text += child.text!;
      } else {
        at.push(start);
        text += '\u0000';
      }
    });
    const lower = text.toLowerCase();
    for (let i = lower.indexOf(query); i >= 0; i = lower.indexOf(query, i + query.length)) {
      hits.push([at[i]!, at[i + query.length - 1]! + 1]);
    }
    return false;
  });
  return hits;
}

function decorate(doc: PMNode, query: string): DecorationSet {
  const hits = searchHits(doc, query);
  if (hits.length === 0) return DecorationSet.empty;
  return DecorationSet.create(
    doc,
    hits.map(([from, to]) => Decoration.inline(from, to, { class: kSearchHitClass })),
  );
}

/** Marks the matches of the query that `query()` gives; call `refresh` on the view when it changes. */
export const SearchHits = Extension.create<{ query: () => string }>({
  name: 'pavletSearchHits',
  addOptions: () => ({ query: () => '' }),
  addProseMirrorPlugins() {
    const options = this.options;
    return [
      new Plugin({
        key: searchKey,
        state: {
          init: (_config, state) => ({ query: options.query(), set: decorate(state.doc, options.query()) }),
          apply: (tr, value, _old, state) => {
            const query = options.query();
            if (!tr.docChanged && query === value.query) return value;
            return { query, set: decorate(state.doc, query) };
          },
        },
        props: { decorations: (state) => searchKey.getState(state)?.set },
      }),
    ];
  },
});
