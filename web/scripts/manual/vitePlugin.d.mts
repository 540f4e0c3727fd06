import type { Plugin } from 'vite';
export function fieldManual(): Plugin;
