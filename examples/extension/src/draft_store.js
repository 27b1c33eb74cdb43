// Unsaved work, kept in the extension's own storage while the user types, so
// that closing the editor (a popup closes as soon as it loses focus) loses
// nothing: per content file, the form's values and the file's text they
// started from. A successful save forgets them.

const api = globalThis.browser ?? globalThis.chrome;

const PREFIX = "unsaved:";

function key(filepath) {
  return PREFIX + filepath;
}

// The unsaved work for a content file: { base, form, time } or null.
export async function loadUnsaved(filepath) {
  const stored = (await api.storage.local.get(key(filepath)))[key(filepath)];
  if (!stored || typeof stored.base !== "string" || !stored.form || typeof stored.form !== "object") return null;
  return stored;
}

export function keepUnsaved(filepath, base, form) {
  return api.storage.local.set({ [key(filepath)]: { base, form, time: Date.now() } });
}

export function forgetUnsaved(filepath) {
  return api.storage.local.remove(key(filepath));
}
