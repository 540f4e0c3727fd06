// The module the bundle builds from content/manual/ (scripts/manual/vitePlugin.mjs).
declare module 'virtual:field-manual' {
  import type { FieldManualData, ManualLabelsData } from '@/manual/types';
  export const FieldManual: FieldManualData;
  export const ManualLabels: ManualLabelsData;
}
