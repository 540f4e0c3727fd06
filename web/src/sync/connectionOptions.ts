// What every room connection of the page is made with: tests hand in a socket factory, the
// end-to-end build shorter timers. The page itself uses the defaults.
import type { RoomConnectionOptions } from './roomConnection';

let options: RoomConnectionOptions = {};

export function setRoomConnectionOptions(next: RoomConnectionOptions): void {
  options = next;
}

export function connectionOptions(): RoomConnectionOptions {
  return options;
}
