// Store "backup": how this device likes its backups of the office (format, reminder cadence), the
// last backup it made, and the backup itself, which the desktop program writes into a directory
// the user picks. The cadence only reminds: nothing here ever starts a backup by itself. Both
// stored values belong to the open office (scoped storage).
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';

import { invokeCommand, isDesktop, pickDirectory } from '@/host/desktop';
import { errorText } from '@/host/errors';
import { readScoped, writeScoped } from '@/host/scopedStorage';
import { useWallClock } from './wallClock';

export type BackupStatus = 'idle' | 'running' | 'success' | 'error';
export type BackupFormat = 'markdown' | 'json';
/** "manual", "hourly", "fourHourly" or "daily"; another stored value is kept as it is and never reminds. */
export type BackupCadence = string;

export interface BackupPrefs {
  cadence: BackupCadence;
  format: BackupFormat;
}

export interface LastBackup {
  iso: string;
  ms: number;
  targetDir: string;
  format: BackupFormat;
  exportedCount: number;
  skippedCount: number;
  /** Missing in a record stored before the index was part of backups. */
  indexIncluded?: boolean;
}

export interface BackupReport {
  targetDir: string;
  exported: { primaryPath: string; folderId: string; folderName: string }[];
  skipped: string[];
  indexPath: string | null;
}

export const kPrefsKey = 'pavlet.backup.prefs';
export const kLastKey = 'pavlet.backup.last';
export const kNotInBrowser = 'Export is only available in the desktop app.';
export const kBackupFallback = 'Backup failed';
export const kPickTitle = 'Back up all folders';
export const kDefaultPrefs: Readonly<BackupPrefs> = { cadence: 'manual', format: 'markdown' };

export const kCadenceIntervals: Readonly<Record<string, number>> = {
  hourly: 3_600_000,
  fourHourly: 14_400_000,
  daily: 86_400_000,
};

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function parsed(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The stored preferences: the cadence as stored, the format "json" only when stored so. */
export function readPrefs(text: string | null): BackupPrefs {
  const v = parsed(text);
  if (!isRecord(v)) return { ...kDefaultPrefs };
  return { cadence: typeof v.cadence === 'string' ? v.cadence : 'manual', format: v.format === 'json' ? 'json' : 'markdown' };
}

/** The stored last backup; none unless it is an object with a finite "ms". */
export function readLast(text: string | null): LastBackup | null {
  const v = parsed(text);
  if (!isRecord(v) || typeof v.ms !== 'number' || !Number.isFinite(v.ms)) return null;
  return v as unknown as LastBackup;
}

/** How old the last backup is, in the chip's words. */
export function relativeAge(ageMs: number): string {
  if (ageMs < 60_000) return 'just now';
  const m = Math.floor(ageMs / 60_000);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

/** Whether the cadence asks for a backup by now. */
export function backupDue(cadence: string, last: LastBackup | null, now: number): boolean {
  const interval = Object.hasOwn(kCadenceIntervals, cadence) ? kCadenceIntervals[cadence] : undefined;
  if (interval === undefined) return false;
  return last === null || now - last.ms > interval;
}

/** What the last backup wrote, in one line ("3 exported, 1 skipped, the index with them"). */
export function lastSummary(last: LastBackup): string {
  let text = `${last.exportedCount} exported`;
  if (last.skippedCount > 0) text += `, ${last.skippedCount} skipped`;
  if (last.indexIncluded === true) text += ', the index with them';
  else if (last.indexIncluded === false) text += ', the index skipped';
  return text;
}

export const useBackup = defineStore('backup', () => {
  const clock = useWallClock();
  const status = ref<BackupStatus>('idle');
  const error = ref<string | null>(null);
  const prefs = ref<BackupPrefs>({ ...kDefaultPrefs });
  const last = shallowRef<LastBackup | null>(null);

  const relativeLast = computed(() => (last.value ? relativeAge(clock.now - last.value.ms) : null));
  const isDue = computed(() => backupDue(prefs.value.cadence, last.value, clock.now));

  function hydrate(): void {
    clock.ensureTicking();
    if (typeof window === 'undefined') {
      prefs.value = { ...kDefaultPrefs };
      last.value = null;
      return;
    }
    prefs.value = readPrefs(readScoped(kPrefsKey));
    last.value = readLast(readScoped(kLastKey));
  }

  function storePrefs(): void {
    writeScoped(kPrefsKey, JSON.stringify(prefs.value));
  }
  function setCadence(cadence: BackupCadence): void {
    prefs.value = { ...prefs.value, cadence };
    storePrefs();
  }
  function setFormat(format: BackupFormat): void {
    prefs.value = { ...prefs.value, format };
    storePrefs();
  }

  /** Runs a backup; the report, or null when one runs already or the user picked no directory. */
  async function runBackup(): Promise<BackupReport | null> {
    if (status.value === 'running') return null;
    status.value = 'running';
    error.value = null;
    try {
      if (!isDesktop()) throw new Error(kNotInBrowser);
      const targetDir = await pickDirectory(kPickTitle);
      if (targetDir === null) {
        status.value = 'idle';
        return null;
      }
      const format = prefs.value.format;
      const report = await invokeCommand<BackupReport>('backup_all_folders', { format, targetDir });
      const at = Date.now();
      const record: LastBackup = {
        iso: new Date(at).toISOString(),
        ms: at,
        targetDir: report.targetDir,
        format,
        exportedCount: report.exported?.length ?? 0,
        skippedCount: report.skipped?.length ?? 0,
        indexIncluded: report.indexPath !== undefined && report.indexPath !== null,
      };
      last.value = record;
      writeScoped(kLastKey, JSON.stringify(record));
      status.value = 'success';
      return report;
    } catch (failure) {
      status.value = 'error';
      error.value = errorText(failure, kBackupFallback);
      throw failure;
    }
  }

  return { status, error, prefs, last, relativeLast, isDue, hydrate, setCadence, setFormat, runBackup };
});
