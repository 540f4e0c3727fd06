// The failure that replaces the whole application with the error page: an address that matches
// no route (404), a page that failed to load, or an unhandled error.

import { shallowRef } from 'vue';

export interface AppError {
  statusCode: number;
  message: string;
}

export const appError = shallowRef<AppError | null>(null);

export function reportAppError(error: AppError): void {
  appError.value = error;
}

export function clearAppError(): void {
  appError.value = null;
}
