// The page's settings: read once from the store, every change in memory at once and saved in the background.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { DEFAULT_UI_SETTINGS, normalizeUiSettings } from '../settings/settings';
import type { UiSettings } from '../settings/settings';
import { readSetting, storeFailureText, UI_SETTINGS_KEY, writeSetting } from '../settings/store';

export type SetSetting = <K extends keyof UiSettings>(key: K, value: UiSettings[K]) => void;

export function useUiSettings(): { settings: UiSettings; set: SetSetting; ready: boolean; storeError: string | null } {
  const [settings, setSettings] = useState<UiSettings>(DEFAULT_UI_SETTINGS);
  const [ready, setReady] = useState(false);
  // Why the settings file cannot be read or written, until a write succeeds: every choice lasts only this run.
  const [storeError, setStoreError] = useState<string | null>(null);
  const persistUiSettings = useCallback((next: UiSettings) => {
    writeSetting(UI_SETTINGS_KEY, next).then(
      () => setStoreError(null),
      (e) => {
        console.error('Failed to persist UI settings:', e);
        setStoreError(storeFailureText(e));
      },
    );
  }, []);
  const current = useRef<UiSettings>(DEFAULT_UI_SETTINGS);
  // Changes made before the stored object has been read: laid over it once it arrives, then saved.
  const early = useRef<Partial<UiSettings> | null>({});

  useEffect(() => {
    let gone = false;
    const finish = (stored: UiSettings) => {
      const changes = early.current ?? {};
      early.current = null;
      const next = { ...stored, ...changes };
      current.current = next;
      setSettings(next);
      setReady(true);
      if (Object.keys(changes).length > 0) persistUiSettings(next);
    };
    readSetting(UI_SETTINGS_KEY)
      .then((stored) => normalizeUiSettings(stored ?? null))
      .then(
        (stored) => !gone && finish(stored),
        (e) => {
          if (gone) return;
          console.error('Failed to load UI settings:', e);
          setStoreError(storeFailureText(e));
          finish(DEFAULT_UI_SETTINGS);
        },
      );
    return () => {
      gone = true;
    };
  }, [persistUiSettings]);

  const set = useCallback<SetSetting>((key, value) => {
    const next = { ...current.current, [key]: value };
    current.current = next;
    setSettings(next);
    if (early.current) early.current[key] = value;
    else persistUiSettings(next);
  }, [persistUiSettings]);

  return { settings, set, ready, storeError };
}
