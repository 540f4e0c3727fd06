import type { FieldManualData, ManualLabelsData } from '../../src/manual/types';

export class ManualBuildError extends Error {}

export interface ManualSourceTable {
  form: string;
  title: string;
  subtitle: string;
  authority: string;
  version: string;
  edition: string;
  issued: string;
  revisions: { rev: string; date: string; changes: string }[];
  pdf: string;
  pages: {
    slug: string;
    group: 'front' | 'parts' | 'back';
    part: number | null;
    title: string;
    short: string;
    summary: string;
    folio: string;
    lines: number;
    sections: string[];
  }[];
  figures: { id: string; chapter: string; name: string; width: number; height: number; alt: string }[];
}

export interface CompileInput {
  meta: ManualSourceTable;
  labels: ManualLabelsData;
  sources: Record<string, string>;
  pictures: Record<string, Buffer>;
  version: string;
  canDraw: (codePoint: number) => boolean;
  icons: Record<string, [string, Record<string, string>][]>;
  /** Figures without their pictures pass (only for the build the figures are taken from). */
  draft?: boolean;
}

export interface CompiledManual {
  manual: FieldManualData;
  labels: ManualLabelsData;
  figureFiles: { fileName: string; bytes: Buffer; figure: string }[];
}

export const webDir: string;
export const contentDir: string;
export const typedFaceFiles: string[];
export const printInputs: string[];
export const printDir: string;
export function printDigestFile(pdf: string): string;
export function toRoman(n: number): string;
export function folioSequence(pages: { group: string; lines: number }[]): string[];
export function webpSize(bytes: Buffer): { width: number; height: number } | null;
export function compileManual(input: CompileInput): CompiledManual;
export function buildFieldManual(options?: { dir?: string; version?: string; draft?: boolean }): Promise<CompiledManual>;
export function typedFaceGlyphs(files?: string[]): Promise<(codePoint: number) => boolean>;
export function outlineIcons(): Record<string, [string, Record<string, string>][]>;
export function moduleCode(built: { manual: FieldManualData; labels: ManualLabelsData }): string;
export function printDigest(root?: string): string;
