// Finding cards of the index of people: the texts of a card, the fuzzy search of the board's card
// picker, and the desk's plain filter with its count.
import Fuse from 'fuse.js';

import type { IndexCard } from './schema';

type Searchable = Pick<IndexCard, 'name' | 'role' | 'org' | 'dept' | 'lines'>;

// What a card is found by: its name, role, organization, department and every contact line's
// value. The note is the card's own aside and finds nothing.
export function cardTexts(card: Searchable): string[] {
  return [card.name, card.role, card.org, card.dept, ...Object.values(card.lines).map((l) => l.value)];
}

const lineValues = (card: Searchable) => Object.values(card.lines).map((l) => l.value);

// The search over a list of cards: a blank query gives the cards as given, else the fuzzy
// matches of the trimmed query, best first. The name weighs most; where a match stands in its
// text does not count.
export function searchCards<C extends Searchable>(cards: readonly C[]): (query: string) => C[] {
  let fuse: Fuse<C> | null = null;
  return (query) => {
    const q = query.trim();
    if (q === '') return [...cards];
    fuse ??= new Fuse(cards, {
      keys: [
        { name: 'name', weight: 3 },
        { name: 'org', weight: 1.5 },
        { name: 'role', weight: 1 },
        { name: 'dept', weight: 1 },
        { name: 'lines', weight: 0.5, getFn: lineValues },
      ],
      isCaseSensitive: false,
      threshold: 0.35,
      ignoreLocation: true,
    });
    return fuse.search(q).map((r) => r.item);
  };
}

// The desk's filter: the cards (already in order) one of whose texts holds the query, letter
// case aside; all of them for a blank query.
export function deskCards<C extends Searchable>(ordered: readonly C[], query: string): C[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...ordered];
  return ordered.filter((card) => cardTexts(card).some((t) => t.toLowerCase().includes(q)));
}

// "3 of 12" while a query leaves some cards out, else "1 card" or "12 cards".
export function countText(shown: number, total: number, query: string): string {
  if (query.trim() !== '' && shown !== total) return `${shown} of ${total}`;
  return total === 1 ? '1 card' : `${total} cards`;
}
