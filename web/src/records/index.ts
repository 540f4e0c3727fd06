// The record kinds' content components and what they share. The board draws each kind by the
// table of ./kinds.ts, inside the shell whose contract is ./shell.ts.
export { boardKinds, boardKindOf, menuKinds, registerBoardKind, type BoardKind } from './kinds';
export { kDefaultShellOptions, shellControl, type RecordContentProps, type ShellControl, type ShellOptions } from './shell';
export { default as CardFrame } from './CardFrame.vue';
export { default as InlineText } from './InlineText.vue';
export { heightGrower, observeHeight, useHeightGrower, type HeightGrower } from './heightGrower';
export { keyboardStandIn, isSyntheticDoubleClick } from './keyboardStandIn';
export { recordTint } from './recordTint';
export { clickWording } from './wording';
export { default as RichTextEditor } from '@/editor/RichTextEditor.vue';
export { default as RichTextViewer } from '@/editor/RichTextViewer.vue';
