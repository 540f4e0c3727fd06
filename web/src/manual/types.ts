// The shapes of the field manual's data, which the bundle builds from the manual's sources.

export type ManualGroup = 'front' | 'parts' | 'back';

export interface ManualRevision {
  rev: string;
  date: string;
  changes: string;
}

export interface ManualSection {
  id: string;
  number: string | null;
  text: string;
  level: number;
}

export interface ManualPage {
  slug: string;
  group: ManualGroup;
  part: number | null;
  title: string;
  short: string;
  summary: string;
  /** The chapter's body as finished HTML, built from our own sources only. */
  html: string;
  sections: ManualSection[];
  figures: string[];
  lines: number;
  folio: string;
}

export interface FieldManualData {
  form: string;
  title: string;
  subtitle: string;
  authority: string;
  version: string;
  edition: string;
  issued: string;
  revisions: ManualRevision[];
  pdf: string;
  pages: ManualPage[];
}

export interface ManualLabelsData {
  tableOfContents: string;
  frontMatter: string;
  contents: string;
  backMatter: string;
  returnToContents: string;
  deskNote: string;
  deskNoteTooltip: string;
  pdfNote: string;
  pdfNoteTooltip: string;
  pdfSaveTitle: string;
  notesLabel: string;
  backref: string;
  backrefLabel: string;
  previous: string;
  next: string;
  section: string;
  figure: string;
  rev: string;
  page: string;
  seal: { ring: string; ringCentred: number; centre: string; label: string };
  print: { of: string; title: string };
  cover: { form: string; edition: string; issued: string; keep: string; open: string; tooltip: string };
}
