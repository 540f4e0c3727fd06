// The document engine as the browser's document library: a plain C interface over documents and
// their shared types, for the TypeScript wrapper that the web client uses.
//
// HANDLES. Documents are numbered (a uint32, never 0). Shared types are numbered per document:
// a handle names a root (by name) or a nested type (by the item that holds it), and is resolved
// on every call, so it stays valid as long as the type exists; a call on a type that was deleted
// and collected fails ("shared type N was deleted"). Asking twice for one type gives the same
// number; a number is never given to another type, and the handles of collected types are
// dropped now and then as new ones are made. Observer subscriptions and undo managers are
// numbered too.
//
// ERRORS. Functions that answer an int answer 0 on success and 1 on failure; functions that answer
// a handle answer 0 on failure. The failure's text is then crdt_error_message() (a NUL-terminated
// UTF-8 text, good until the next failing call). Nothing throws.
//
// OUTPUTS. A function with `uint8_t** out, size_t* out_len` hands out a buffer from malloc that
// the caller frees (Module._free) once it has copied it: any call that allocates may grow the wasm
// memory and so detach every view of the heap (re-read Module.HEAPU8 after each call). Texts go
// in and out as UTF-8 bytes with their length.
//
// INDICES count the document's offset unit: UTF-16 code units for a document created with
// offset kind 1 (what the browser's editor counts), UTF-8 bytes with 0; elements for arrays and
// XML children. An index inside a character is refused.
//
// VALUES go in as JSON text. Values come out as descriptors, so that plain values and shared
// types cannot be confused:
//   {"v": <plain JSON>}                               a plain value
//   {"t": "Map"|"Array"|"Text"|"XmlFragment"|"XmlText"|"Undefined", "h": handle}
//   {"t": "XmlElement", "h": handle, "tag": "paragraph"}
//   {"d": "guid"}                                     a subdocument
// Text deltas: [{"insert": "text", "attributes": {...}}, {"insert": {"v": embed}},
//               {"retain": n, "attributes": {...}}, {"delete": n}] ("attributes" only when
// there are any; in a retain a null attribute was removed).
//
// TRANSACTIONS. crdt_transact_begin / crdt_transact_commit bracket any number of calls in one
// transaction (one update, one round of events); nested pairs join the outer one. A change made
// outside a bracket runs in a transaction of its own. The origin is a number chosen by the caller
// (NaN: none), compared by identity by whoever receives it back: update and type observers get
// the origin of the transaction and whether it was local (made by calls here, not by applying an
// update).
//
// OBSERVERS. Callbacks go to JavaScript through one function the wrapper installs on the module,
//   Module.crdtEmit(callback, pointer, length, origin, local)
// with the callback number the wrapper chose when subscribing. For crdt_doc_observe_update the
// bytes are the transaction's update (format v1); for crdt_observe they are JSON text:
//   {"origin": n|null, "local": true|false, "events": [event, ...]}
//   event: {"target": handle, "path": ["key", 0, ...], "keys": {"k": {"action": "add"|"update"|
//           "delete", "oldValue": descriptor}}, "delta": [...]}
// ("path" from the observed type to the event's target; for a deep observer every event of the
// type and its descendants, shallowest first; "keys" and "delta" only when there are any; array
// and XML deltas insert lists of descriptors). The bytes are good only during the call: copy them
// at once. A callback may read the document (through any call here) but not change it; what it
// throws is caught and logged.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

const char* crdt_error_message();

// ---- documents

// A new document. client_id: a whole number below 2^53, or negative for a random one;
// offset_kind: 0 UTF-8 bytes, 1 UTF-16 units; skip_gc: deleted content is kept; guid: empty for a
// random one.
uint32_t crdt_doc_new(double client_id, int offset_kind, int skip_gc, const char* guid,
                      size_t guid_len);
// Commits an open transaction, drops the document's subscriptions and handles, frees it.
int crdt_doc_destroy(uint32_t doc);
double crdt_doc_client_id(uint32_t doc);
int crdt_doc_guid(uint32_t doc, uint8_t** out, size_t* out_len);

int crdt_transact_begin(uint32_t doc, double origin);
int crdt_transact_commit(uint32_t doc);

// Applies a v1 update (in the open transaction, or in one of its own with `origin`).
int crdt_doc_apply_update(uint32_t doc, const uint8_t* update, size_t len, double origin);
// The document's state vector.
int crdt_doc_state_vector(uint32_t doc, uint8_t** out, size_t* out_len);
// Everything a peer with the given state vector lacks (len 0: the whole document) as one update.
int crdt_doc_encode_update_since(uint32_t doc, const uint8_t* state_vector, size_t len,
                                 uint8_t** out, size_t* out_len);

// The update of every transaction that changed the document (local_only: of those made here, not
// of applied updates); answers the subscription.
uint32_t crdt_doc_observe_update(uint32_t doc, uint32_t callback, int local_only);
// The events of one shared type (deep: and of everything nested in it).
uint32_t crdt_observe(uint32_t doc, uint32_t type, int deep, uint32_t callback);
int crdt_unobserve(uint32_t doc, uint32_t subscription);

// ---- shared types

// The root of that name, made with `kind` when the document has none (0 Array, 1 Map, 2 Text,
// 4 XmlFragment, 6 XmlText); a root that came from a peer without a kind takes it.
uint32_t crdt_root(uint32_t doc, const char* name, size_t name_len, int kind);
// The type's kind as above (3 XmlElement), or -1 when it is gone.
int crdt_type_kind(uint32_t doc, uint32_t type);
// The plain view: a map or array as JSON, a text as its string, XML as its text form.
int crdt_type_to_json(uint32_t doc, uint32_t type, uint8_t** out, size_t* out_len);

// Maps (and the attributes of XML elements and texts).
int crdt_map_set(uint32_t doc, uint32_t map, const char* key, size_t key_len, const char* json,
                 size_t json_len);
// A new nested type under `key` (kind as crdt_root, 3 with a tag for an XML element).
uint32_t crdt_map_set_type(uint32_t doc, uint32_t map, const char* key, size_t key_len, int kind,
                           const char* tag, size_t tag_len);
int crdt_map_delete(uint32_t doc, uint32_t map, const char* key, size_t key_len);
// The key's descriptor, or null when it has no value.
int crdt_map_get(uint32_t doc, uint32_t map, const char* key, size_t key_len, uint8_t** out,
                 size_t* out_len);
// 1 when the key has a value, 0 when not, -1 on failure.
int crdt_map_has(uint32_t doc, uint32_t map, const char* key, size_t key_len);
// [[key, descriptor], ...] in no particular order.
int crdt_map_entries(uint32_t doc, uint32_t map, uint8_t** out, size_t* out_len);
int crdt_map_size(uint32_t doc, uint32_t map);

// Arrays: `json` is a JSON array of plain values, inserted in order.
int crdt_array_insert(uint32_t doc, uint32_t array, uint32_t index, const char* json,
                      size_t json_len);
int crdt_array_push(uint32_t doc, uint32_t array, const char* json, size_t json_len);
uint32_t crdt_array_insert_type(uint32_t doc, uint32_t array, uint32_t index, int kind,
                                const char* tag, size_t tag_len);
int crdt_array_delete(uint32_t doc, uint32_t array, uint32_t index, uint32_t len);
int crdt_array_get(uint32_t doc, uint32_t array, uint32_t index, uint8_t** out, size_t* out_len);
int crdt_array_length(uint32_t doc, uint32_t array);
// [descriptor, ...] of every element.
int crdt_array_values(uint32_t doc, uint32_t array, uint8_t** out, size_t* out_len);

// Texts and XML texts. `attributes` (a JSON object, or len 0 for none): with none the text takes
// the formatting where it lands, with an object (also {}) exactly those attributes.
int crdt_text_insert(uint32_t doc, uint32_t text, uint32_t index, const char* chunk,
                     size_t chunk_len, const char* attributes, size_t attributes_len);
int crdt_text_insert_embed(uint32_t doc, uint32_t text, uint32_t index, const char* json,
                           size_t json_len, const char* attributes, size_t attributes_len);
int crdt_text_delete(uint32_t doc, uint32_t text, uint32_t index, uint32_t len);
// A null attribute value removes the attribute.
int crdt_text_format(uint32_t doc, uint32_t text, uint32_t index, uint32_t len,
                     const char* attributes, size_t attributes_len);
int crdt_text_apply_delta(uint32_t doc, uint32_t text, const char* delta, size_t delta_len);
int crdt_text_to_delta(uint32_t doc, uint32_t text, uint8_t** out, size_t* out_len);
int crdt_text_to_string(uint32_t doc, uint32_t text, uint8_t** out, size_t* out_len);
// In the document's offset unit.
int crdt_text_length(uint32_t doc, uint32_t text);

// XML fragments and elements.
uint32_t crdt_xml_insert_element(uint32_t doc, uint32_t parent, uint32_t index, const char* tag,
                                 size_t tag_len);
uint32_t crdt_xml_insert_text(uint32_t doc, uint32_t parent, uint32_t index);
int crdt_xml_delete(uint32_t doc, uint32_t parent, uint32_t index, uint32_t len);
int crdt_xml_children(uint32_t doc, uint32_t parent, uint8_t** out, size_t* out_len);
int crdt_xml_length(uint32_t doc, uint32_t parent);
int crdt_xml_set_attribute(uint32_t doc, uint32_t node, const char* name, size_t name_len,
                           const char* json, size_t json_len);
// The attribute's plain value as JSON, or null.
int crdt_xml_get_attribute(uint32_t doc, uint32_t node, const char* name, size_t name_len,
                           uint8_t** out, size_t* out_len);
int crdt_xml_remove_attribute(uint32_t doc, uint32_t node, const char* name, size_t name_len);
// {name: plain value, ...}
int crdt_xml_attributes(uint32_t doc, uint32_t node, uint8_t** out, size_t* out_len);
int crdt_xml_tag(uint32_t doc, uint32_t element, uint8_t** out, size_t* out_len);
int crdt_xml_to_string(uint32_t doc, uint32_t node, uint8_t** out, size_t* out_len);

// The document's roots: [[name, kind name, handle], ...] in no particular order.
int crdt_doc_roots(uint32_t doc, uint8_t** out, size_t* out_len);

// ---- XML trees (crdt/xml_tree.h): a node as a plain tree, and trees copied in

int crdt_xml_tree(uint32_t doc, uint32_t node, uint8_t** out, size_t* out_len);
// `json` is a JSON array of element and text trees, written as children from `index` on.
int crdt_xml_insert_trees(uint32_t doc, uint32_t parent, uint32_t index, const char* json,
                          size_t json_len);

// ---- relative positions (crdt/relative_position.h, JSON form there)

// The place `index` into a text (offset units) or an XML fragment or element (children); assoc
// >= 0 sticks to what follows, < 0 to what precedes.
int crdt_relative_position(uint32_t doc, uint32_t type, uint32_t index, int assoc, uint8_t** out,
                           size_t* out_len);
// {"type": handle, "index": n}, or null when the type is gone, the anchor unknown or the JSON not
// a relative position.
int crdt_resolve_position(uint32_t doc, const char* json, size_t json_len, uint8_t** out,
                          size_t* out_len);

// ---- undo managers (crdt/undo_manager.h)

// options: {"scope": [type handle, ...], "origin": n (its own transactions' origin),
//           "tracked": [origin n or null (no origin), ...] (absent: [null]),
//           "captureTimeout": ms (500), "clock": callback (0: the wall clock)}
// Its time comes from Module.crdtNow(clock); its events go to Module.crdtEmit(callback, ...) as
// JSON {"kind": "added"|"undone"|"redone", "stack": "undo"|"redo", "step": n, "meta": <JSON>}
// (callback 0: none). Answers the manager, or 0.
uint32_t crdt_undo_new(uint32_t doc, const char* options, size_t options_len, uint32_t callback);
// 1 when a step changed the document, 0 when none did, -1 on failure. Refused inside a
// transaction bracket and while observers run.
int crdt_undo_undo(uint32_t doc, uint32_t manager);
int crdt_undo_redo(uint32_t doc, uint32_t manager);
int crdt_undo_stop_capturing(uint32_t doc, uint32_t manager);
// 1 or 0: whether the undo stack (redo 0) or the redo stack (redo 1) holds a step; -1 on failure.
int crdt_undo_can(uint32_t doc, uint32_t manager, int redo);
int crdt_undo_clear(uint32_t doc, uint32_t manager, int undo_stack, int redo_stack);
// Clears it and stops it; its number is unknown afterwards.
int crdt_undo_destroy(uint32_t doc, uint32_t manager);
// A step's meta (JSON text, "null" until set).
int crdt_undo_meta(uint32_t doc, uint32_t manager, uint32_t step, uint8_t** out, size_t* out_len);
int crdt_undo_set_meta(uint32_t doc, uint32_t manager, uint32_t step, const char* json,
                       size_t json_len);

}  // extern "C"
