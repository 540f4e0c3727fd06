export function startDocumentAddress(url: string): string;
export const kYear: number;
export function workerConfig(outDir: string): Record<string, unknown>;
export function generateWorker(outDir: string): Promise<{ count: number; size: number }>;
