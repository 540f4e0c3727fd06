// Putting a file into a case file's media or the index's. In a browser the file itself is sent to
// the host's upload route, with progress; in the desktop window the file is already on the host's
// own disk, so only its path goes to the host, which copies it. Either way the answer is the media
// URL that records and cards keep, or a failure as one sentence; nothing is thrown.
//
// An upload goes by XMLHttpRequest, the one request of the page that reports upload progress, as
// a form whose file part the browser streams from the disk: the file is never read into the
// page's memory, however large.
import { computed, ref } from 'vue';

import { invokeCommand, isDesktop, pickFile, toAssetUrl } from './desktop';
import { errorText } from './errors';
import { baseName, pickKinds, type FileKind, type PickedMedia } from './mediaFiles';
import { folderMediaUrl, indexMediaUrl, isMediaKind, isSegmentId, type MediaKind } from './mediaUrls';
import { apiBaseUrl, type HostSession } from './session';

export interface IngestSuccess {
  success: true;
  filePath: string;
  fileName: string;
  mime: string;
  size: number;
  mediaId: string;
  kind: MediaKind;
}
export type IngestResult = IngestSuccess | { success: false; error: string };
export type Progress = (fraction: number) => void;

export const kLargestUpload = 104_857_600;
export const kUploadTimeoutMs = 120_000;
/** The upload time-out the page uses (the end-to-end build's tests shorten it). */
export const uploadSettings = { timeoutMs: kUploadTimeoutMs };

export const kTooLarge = 'File is too large (max 100 MB)';
export const kDiskFull = 'The host disk is nearly full: upload refused';
export const kNoAnswer = 'The host did not answer';
export const kTooSlow = 'The host took too long to answer';
export const kIngestFallback = 'The host did not take the file.';

/** The failure an upload's answer means, or null for a success. */
export function uploadRefusal(status: number): string | null {
  if (status >= 200 && status <= 299) return null;
  if (status === 413) return kTooLarge;
  if (status === 507) return kDiskFull;
  return `The host refused the upload (${status})`;
}

/** The host's record of a stored file as the result a caller keeps; null when it is not one. */
export function ingested(answer: unknown, folderId: string | null): IngestSuccess | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.id !== 'string' || !isSegmentId(a.id) || typeof a.kind !== 'string' || !isMediaKind(a.kind)) return null;
  return {
    success: true,
    filePath: folderId === null ? indexMediaUrl(a.kind, a.id) : folderMediaUrl(folderId, a.kind, a.id),
    fileName: typeof a.fileName === 'string' ? a.fileName : '',
    mime: typeof a.mime === 'string' ? a.mime : '',
    size: typeof a.size === 'number' && Number.isFinite(a.size) ? a.size : 0,
    mediaId: a.id,
    kind: a.kind,
  };
}

// The files the user chose in this page: the only ones it makes object addresses of.
const pickedFiles = new WeakSet<File>();

/** The browser's chooser for one file; null when it was closed without one. */
export function chooseFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    if (accept) input.accept = accept;
    input.style.display = 'none';
    const done = (file: File | null) => {
      input.remove();
      if (file) pickedFiles.add(file);
      resolve(file);
    };
    input.addEventListener('change', () => done(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => done(null), { once: true });
    document.body.append(input);
    input.click();
  });
}

/** An address that shows a picked file before it is stored, for files this page picked only. */
export async function pickedPreviewUrl(picked: PickedMedia): Promise<string | null> {
  if ('file' in picked) return pickedFiles.has(picked.file) ? URL.createObjectURL(picked.file) : null;
  try {
    return await toAssetUrl(picked.path);
  } catch {
    return null;
  }
}

export interface MediaIngestOptions {
  /** The host session the transfers go to (loaded when needed). */
  session: () => HostSession | null | Promise<HostSession | null>;
  /** The browser's chooser (tests give their own). */
  choose?: (accept: string) => Promise<File | null>;
  /** A new request object (tests give their own). */
  request?: () => XMLHttpRequest;
}

class IngestFailure extends Error {}

/** One user of media transfers (a toolbar, a card editor); each has its own transfer count. */
export function mediaIngest(options: MediaIngestOptions) {
  const transfers = ref(0);
  const isUploading = computed(() => transfers.value > 0);
  const choose = options.choose ?? chooseFile;
  const newRequest = options.request ?? (() => new XMLHttpRequest());

  async function pickMedia(kind: FileKind): Promise<PickedMedia | null> {
    const spec = pickKinds[kind];
    if (isDesktop()) {
      const path = await pickFile({ title: spec.title, filters: [{ name: spec.filterName, extensions: [...spec.extensions] }] });
      if (!path) return null;
      return { path, fileName: baseName(path) || kind };
    }
    const file = await choose(spec.accept);
    return file ? { file } : null;
  }

  function upload(url: string, file: File, folderId: string | null, onProgress?: Progress): Promise<IngestSuccess> {
    return new Promise((resolve, reject) => {
      const xhr = newRequest();
      xhr.open('POST', url);
      xhr.timeout = uploadSettings.timeoutMs;
      xhr.upload.onprogress = (e) => {
        if (onProgress && e.lengthComputable && e.total > 0) onProgress(Math.min(1, e.loaded / e.total));
      };
      xhr.onload = () => {
        const refusal = uploadRefusal(xhr.status);
        if (refusal) return reject(new IngestFailure(refusal));
        let answer: unknown;
        try {
          answer = JSON.parse(xhr.responseText);
        } catch {
          answer = null;
        }
        const result = ingested(answer, folderId);
        if (result) resolve(result);
        else reject(new IngestFailure(kIngestFallback));
      };
      xhr.onerror = () => reject(new IngestFailure(kNoAnswer));
      xhr.onabort = () => reject(new IngestFailure(kNoAnswer));
      xhr.ontimeout = () => reject(new IngestFailure(kTooSlow));
      const form = new FormData();
      form.append('file', file, file.name);
      xhr.send(form);
    });
  }

  async function transfer(work: () => Promise<IngestSuccess>): Promise<IngestResult> {
    transfers.value++;
    try {
      return await work();
    } catch (failure) {
      return { success: false, error: errorText(failure, kIngestFallback) };
    } finally {
      transfers.value--;
    }
  }

  function route(folderId: string | null): string {
    return folderId === null ? '/api/index/media' : `/api/folders/${encodeURIComponent(folderId)}/media`;
  }

  /** Sends a browser file to the host (the index's media when `folderId` is null). */
  function ingestFile(folderId: string | null, file: File, onProgress?: Progress): Promise<IngestResult> {
    return transfer(async () => {
      // the host refuses it anyway, but a refusal while the body still flows often reaches the
      // browser as a reset connection, which would say the host did not answer
      if (file.size > kLargestUpload) throw new IngestFailure(kTooLarge);
      const base = apiBaseUrl(await options.session());
      return upload(`${base}${route(folderId)}`, file, folderId, onProgress);
    });
  }

  /** Puts a picked file into the media: a browser file is uploaded, a desktop path copied by the host. */
  function ingest(folderId: string | null, picked: PickedMedia, onProgress?: Progress): Promise<IngestResult> {
    if ('file' in picked) return ingestFile(folderId, picked.file, onProgress);
    return transfer(async () => {
      apiBaseUrl(await options.session());
      const answer =
        folderId === null
          ? await invokeCommand('import_index_media', { filePath: picked.path })
          : await invokeCommand('import_media', { folderId, filePath: picked.path });
      const result = ingested(answer, folderId);
      if (!result) throw new IngestFailure(kIngestFallback);
      return result;
    });
  }

  /** A picture chosen for a card of the index, stored in the index's media; null when none was chosen. */
  async function pickAndIngestPortrait(): Promise<IngestResult | null> {
    const picked = await pickMedia('image');
    return picked ? ingest(null, picked) : null;
  }

  return { isUploading, pickMedia, ingest, ingestFile, pickAndIngestPortrait };
}

export type MediaIngest = ReturnType<typeof mediaIngest>;
