// The engine's WebAssembly module (crdt/wasm/, its C interface documented in
// crdt/wasm/editing.h), as emscripten builds it: a factory that instantiates the module.
// Pointers and lengths are numbers into the module's heap; handles are numbers; a function that
// answers an int answers 0 on success and 1 on failure unless said otherwise.

export interface EngineModule {
  HEAPU8: Uint8Array;
  HEAPU32: Uint32Array;
  _malloc(size: number): number;
  _free(pointer: number): void;

  // Installed by the wrapper: observer calls, time sources, the end of the engine.
  crdtEmit?: (callback: number, pointer: number, length: number, origin: number, local: boolean) => void;
  crdtNow?: (callback: number) => number;
  onAbort?: (what: unknown) => void;

  _crdt_error_message(): number;

  _crdt_doc_new(client: number, offsetKind: number, skipGc: number, guid: number, guidLength: number): number;
  _crdt_doc_destroy(doc: number): number;
  _crdt_doc_client_id(doc: number): number;
  _crdt_doc_guid(doc: number, out: number, outLength: number): number;
  _crdt_doc_roots(doc: number, out: number, outLength: number): number;
  _crdt_transact_begin(doc: number, origin: number): number;
  _crdt_transact_commit(doc: number): number;
  _crdt_doc_apply_update(doc: number, update: number, length: number, origin: number): number;
  _crdt_doc_state_vector(doc: number, out: number, outLength: number): number;
  _crdt_doc_encode_update_since(doc: number, stateVector: number, length: number, out: number, outLength: number): number;
  _crdt_doc_observe_update(doc: number, callback: number, localOnly: number): number;
  _crdt_observe(doc: number, type: number, deep: number, callback: number): number;
  _crdt_unobserve(doc: number, subscription: number): number;

  _crdt_root(doc: number, name: number, nameLength: number, kind: number): number;
  _crdt_type_kind(doc: number, type: number): number;
  _crdt_type_to_json(doc: number, type: number, out: number, outLength: number): number;

  _crdt_map_set(doc: number, map: number, key: number, keyLength: number, json: number, jsonLength: number): number;
  _crdt_map_set_type(doc: number, map: number, key: number, keyLength: number, kind: number, tag: number, tagLength: number): number;
  _crdt_map_delete(doc: number, map: number, key: number, keyLength: number): number;
  _crdt_map_get(doc: number, map: number, key: number, keyLength: number, out: number, outLength: number): number;
  _crdt_map_has(doc: number, map: number, key: number, keyLength: number): number;
  _crdt_map_entries(doc: number, map: number, out: number, outLength: number): number;
  _crdt_map_size(doc: number, map: number): number;

  _crdt_array_insert(doc: number, array: number, index: number, json: number, jsonLength: number): number;
  _crdt_array_push(doc: number, array: number, json: number, jsonLength: number): number;
  _crdt_array_insert_type(doc: number, array: number, index: number, kind: number, tag: number, tagLength: number): number;
  _crdt_array_delete(doc: number, array: number, index: number, length: number): number;
  _crdt_array_get(doc: number, array: number, index: number, out: number, outLength: number): number;
  _crdt_array_length(doc: number, array: number): number;
  _crdt_array_values(doc: number, array: number, out: number, outLength: number): number;

  _crdt_text_insert(doc: number, text: number, index: number, chunk: number, chunkLength: number, attributes: number, attributesLength: number): number;
  _crdt_text_insert_embed(doc: number, text: number, index: number, json: number, jsonLength: number, attributes: number, attributesLength: number): number;
  _crdt_text_delete(doc: number, text: number, index: number, length: number): number;
  _crdt_text_format(doc: number, text: number, index: number, length: number, attributes: number, attributesLength: number): number;
  _crdt_text_apply_delta(doc: number, text: number, delta: number, deltaLength: number): number;
  _crdt_text_to_delta(doc: number, text: number, out: number, outLength: number): number;
  _crdt_text_to_string(doc: number, text: number, out: number, outLength: number): number;
  _crdt_text_length(doc: number, text: number): number;

  _crdt_xml_insert_element(doc: number, parent: number, index: number, tag: number, tagLength: number): number;
  _crdt_xml_insert_text(doc: number, parent: number, index: number): number;
  _crdt_xml_delete(doc: number, parent: number, index: number, length: number): number;
  _crdt_xml_children(doc: number, parent: number, out: number, outLength: number): number;
  _crdt_xml_length(doc: number, parent: number): number;
  _crdt_xml_set_attribute(doc: number, node: number, name: number, nameLength: number, json: number, jsonLength: number): number;
  _crdt_xml_get_attribute(doc: number, node: number, name: number, nameLength: number, out: number, outLength: number): number;
  _crdt_xml_remove_attribute(doc: number, node: number, name: number, nameLength: number): number;
  _crdt_xml_attributes(doc: number, node: number, out: number, outLength: number): number;
  _crdt_xml_tag(doc: number, element: number, out: number, outLength: number): number;
  _crdt_xml_to_string(doc: number, node: number, out: number, outLength: number): number;
  _crdt_xml_tree(doc: number, node: number, out: number, outLength: number): number;
  _crdt_xml_insert_trees(doc: number, parent: number, index: number, json: number, jsonLength: number): number;

  _crdt_relative_position(doc: number, type: number, index: number, assoc: number, out: number, outLength: number): number;
  _crdt_resolve_position(doc: number, json: number, jsonLength: number, out: number, outLength: number): number;

  _crdt_undo_new(doc: number, options: number, optionsLength: number, callback: number): number;
  _crdt_undo_undo(doc: number, manager: number): number;
  _crdt_undo_redo(doc: number, manager: number): number;
  _crdt_undo_stop_capturing(doc: number, manager: number): number;
  _crdt_undo_can(doc: number, manager: number, redo: number): number;
  _crdt_undo_clear(doc: number, manager: number, undoStack: number, redoStack: number): number;
  _crdt_undo_destroy(doc: number, manager: number): number;
  _crdt_undo_meta(doc: number, manager: number, step: number, out: number, outLength: number): number;
  _crdt_undo_set_meta(doc: number, manager: number, step: number, json: number, jsonLength: number): number;

  // Sync messages (crdt/wasm/sync_api.cpp): a frame's messages as a JSON description, and one
  // message's bytes from its description and payload.
  _crdt_decode_sync_frame(frame: number, length: number, out: number, outLength: number): number;
  _crdt_encode_sync_message(json: number, jsonLength: number, payload: number, payloadLength: number, out: number, outLength: number): number;
}

export interface ModuleOptions {
  // The module's bytes, for node (the browser fetches the file the build emitted).
  wasmBinary?: Uint8Array;
  onAbort?: (what: unknown) => void;
}

export default function createModule(options?: ModuleOptions): Promise<EngineModule>;
