// The client's 46 icon names and the outline glyph (24 by 24) each one draws.

import {
  IconArchive,
  IconArrowBackUp,
  IconArrowForwardUp,
  IconArrowsMaximize,
  IconBold,
  IconBook2,
  IconCalendarEvent,
  IconChartBar,
  IconCheck,
  IconChevronDownRight,
  IconClipboardList,
  IconDeviceFloppy,
  IconFileText,
  IconFolder,
  IconFolderDown,
  IconFolderSearch,
  IconFolderSymlink,
  IconId,
  IconItalic,
  IconLink,
  IconList,
  IconListCheck,
  IconListNumbers,
  IconMap2,
  IconMaximize,
  IconMinimize,
  IconMinus,
  IconNote,
  IconPencil,
  IconPhoto,
  IconPlayerPauseFilled,
  IconPlayerPlayFilled,
  IconPlus,
  IconRefresh,
  IconScissors,
  IconSearch,
  IconServer,
  IconSquare,
  IconSquares,
  IconTextSize,
  IconTrash,
  IconVideo,
  IconX,
} from '@tabler/icons-vue';

export const icons = {
  note: IconNote,
  label: IconTextSize,
  image: IconPhoto,
  video: IconVideo,
  folder: IconFolder,
  folderLink: IconFolderSymlink,
  poll: IconChartBar,
  todo: IconListCheck,
  event: IconCalendarEvent,
  pinMap: IconMap2,
  contactCard: IconId,
  signup: IconClipboardList,
  document: IconFileText,
  cabinet: IconServer,
  manual: IconBook2,
  add: IconPlus,
  close: IconX,
  check: IconCheck,
  delete: IconTrash,
  moveToCaseFile: IconFolderDown,
  edit: IconPencil,
  archive: IconArchive,
  unarchive: IconArrowBackUp,
  undo: IconArrowBackUp,
  decrease: IconMinus,
  increase: IconPlus,
  redo: IconArrowForwardUp,
  refresh: IconRefresh,
  search: IconSearch,
  frameAll: IconArrowsMaximize,
  resize: IconChevronDownRight,
  snip: IconScissors,
  locate: IconFolderSearch,
  connect: IconLink,
  backup: IconDeviceFloppy,
  fullScreen: IconMaximize,
  leaveFullScreen: IconMinimize,
  bold: IconBold,
  italic: IconItalic,
  bulletList: IconList,
  numberedList: IconListNumbers,
  play: IconPlayerPlayFilled,
  pause: IconPlayerPauseFilled,
  windowMinimize: IconMinus,
  windowMaximize: IconSquare,
  windowRestore: IconSquares,
} as const;

export type IconName = keyof typeof icons;

/** The record kinds of a board; each draws the icon of its own name, except a text note. */
export type RecordKind =
  | 'text'
  | 'label'
  | 'image'
  | 'video'
  | 'folder'
  | 'pinMap'
  | 'document'
  | 'poll'
  | 'todo'
  | 'signup'
  | 'event'
  | 'folderLink'
  | 'contactCard';

export function kindIcon(kind: RecordKind): IconName {
  return kind === 'text' ? 'note' : kind;
}
