// The document engine for the page: the engine's WebAssembly build with this client's API.
//
//   const engine = await loadEngine();
//   const doc = new Doc(engine, { guid: roomName });
//   doc.transact(() => doc.getMap('objects').setMap(id).set('type', 'text'), store);
export { Engine, EngineStoppedError, createEngine, loadEngine } from './engine';
export { Doc, type ApplyResult, type DocOptions, type RelativePosition, type UpdateListener } from './doc';
export {
  SharedArray,
  SharedMap,
  SharedText,
  SharedType,
  XmlElement,
  XmlFragment,
  XmlText,
  type Attributes,
  type DeltaOp,
  type KeyChange,
  type Kind,
  type SubdocumentRef,
  type TransactionInfo,
  type TypeEvent,
  type Value,
  type XmlTree,
} from './types';
export { UndoManager, type UndoEvent, type UndoOptions } from './undo';
export {
  Presence,
  PRESENCE_CHECK_MS,
  PRESENCE_RENEW_MS,
  PRESENCE_TIMEOUT_MS,
  type PresenceChange,
  type PresenceEvent,
  type PresenceListener,
  type PresenceOptions,
  type PresenceState,
  type TimerHost,
} from './presence';
export { jsonOf, type PlainValue } from './values';
export {
  decodeSyncFrame,
  encodeSyncMessage,
  stateVectorBytes,
  stateVectorRows,
  type DecodedFrame,
  type PresenceRows,
  type StateVectorRows,
  type SyncMessage,
} from './sync';
