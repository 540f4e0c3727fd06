// The editor's nodes and marks: the toolkit's standard set (its own undo and the trailing node
// off: undo is the engine's, and nothing may be added to a note that nobody typed), a link that
// only ever becomes a live link for web and mail addresses, and two placeholders for stored
// content this client cannot show as text (a newer client's nodes), kept as they are stored.
import { getSchema, Mark, mergeAttributes, Node, type AnyExtension } from '@tiptap/core';
import Link from '@tiptap/extension-link';
import StarterKit from '@tiptap/starter-kit';
import type { Schema } from '@tiptap/pm/model';
import type { XmlTree } from '@/engine';

export const HIDDEN_BLOCK = 'pavletHiddenBlock';
export const HIDDEN_INLINE = 'pavletHiddenInline';
// A mark only the read-only view sets, on the board search's matches: never read or stored.
export const SEARCH_HIT = 'pavletSearchHit';

const kLinkSchemes = ['http:', 'https:', 'mailto:'];

/** Whether a stored href may become a live link: only web and mail addresses. */
export function isSafeHref(href: unknown): href is string {
  if (typeof href !== 'string' || href.trim() === '') return false;
  let url: URL;
  try {
    // a relative address would resolve against the page: only absolute ones count
    url = new URL(href.trim());
  } catch {
    return false;
  }
  return kLinkSchemes.includes(url.protocol);
}

// The text a placeholder shows: every text run of the stored tree, in order.
export function treeText(tree: unknown): string {
  if (typeof tree !== 'object' || tree === null) return '';
  const t = tree as { text?: { insert?: unknown }[]; children?: unknown[] };
  if (Array.isArray(t.text)) return t.text.map((run) => (typeof run.insert === 'string' ? run.insert : '')).join('');
  if (Array.isArray(t.children)) return t.children.map(treeText).join('');
  return '';
}

function placeholder(tag: string, tree: unknown): HTMLElement {
  const element = document.createElement(tag);
  element.className = 'pavlet-hidden';
  element.setAttribute('contenteditable', 'false');
  element.setAttribute('data-hidden', '');
  // textContent, never markup: the stored text is outside input
  element.textContent = treeText(tree);
  return element;
}

// Stored content that is not one of the nodes below, shown read-only with its text. The binding
// writes it back only as the same stored tree.
const HiddenBlock = Node.create({
  name: HIDDEN_BLOCK,
  group: 'block',
  atom: true,
  selectable: true,
  draggable: false,
  addAttributes: () => ({ tree: { default: null, rendered: false } }),
  parseHTML: () => [],
  renderHTML: ({ node }) => placeholder('div', node.attrs.tree as XmlTree),
});

const HiddenInline = Node.create({
  name: HIDDEN_INLINE,
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes: () => ({ tree: { default: null, rendered: false } }),
  parseHTML: () => [],
  renderHTML: ({ node }) => placeholder('span', node.attrs.tree as XmlTree),
});

const SearchHit = Mark.create({
  name: SEARCH_HIT,
  excludes: '',
  parseHTML: () => [],
  renderHTML: () => ['span', { class: 'pavlet-search-hit' }, 0],
});

// A link keeps whatever its stored attributes say; it is drawn as a live link only for a safe
// address, always in a new tab without the opener, and never with a stored class.
const SafeLink = Link.extend({
  renderHTML({ HTMLAttributes }) {
    const { href, title } = HTMLAttributes as { href?: unknown; title?: unknown };
    const shown = typeof title === 'string' ? { title } : {};
    if (!isSafeHref(href)) return ['span', mergeAttributes(shown, { class: 'pavlet-link-text' }), 0];
    return ['a', mergeAttributes(shown, { href, target: '_blank', rel: 'noopener noreferrer' }), 0];
  },
}).configure({
  openOnClick: false,
  autolink: true,
  linkOnPaste: true,
  HTMLAttributes: { target: null, rel: null, class: null },
  isAllowedUri: (url) => isSafeHref(url),
});

// Marks of the set, by name (the stored attribute keys of text runs).
export const MARK_NAMES = ['bold', 'italic', 'strike', 'code', 'underline', 'link'] as const;

/** The editor's extensions; `extra` adds behaviour (binding, carets, search) without new names. */
export function noteExtensions(extra: AnyExtension[] = []): AnyExtension[] {
  return [
    StarterKit.configure({ undoRedo: false, trailingNode: false, link: false, dropcursor: false }),
    SafeLink,
    HiddenBlock,
    HiddenInline,
    SearchHit,
    ...extra,
  ];
}

let shared: Schema | null = null;
/** The document schema of every note (the same for editor and viewer). */
export function noteSchema(): Schema {
  shared ??= getSchema(noteExtensions());
  return shared;
}
