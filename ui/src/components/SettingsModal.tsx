// The settings dialog: every choice takes effect and is saved at once; closing undoes nothing.
import type { ComponentChildren } from 'preact';
import {
  ACCENT_OPTIONS,
  ASPECT_OPTIONS,
  BACKGROUND_OPTIONS,
  DENSITY_OPTIONS,
  LANGUAGE_OPTIONS,
  USERNAME_MAX,
} from '../settings/settings';
import type { Option, UiSettings } from '../settings/settings';
import type { SetSetting } from '../hooks/useUiSettings';
import { CloseButton } from './GameDetailsModal';
import { Icons } from './Icons';
import { ModalFrame } from './Modal';

declare const __BUILD_NUMBER__: string;
/** When the page was built, in milliseconds since 1970-01-01 UTC. */
export const BUILD_NUMBER: string = __BUILD_NUMBER__;

export function SettingsRow({ label, hint, children }: { label: string; hint: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div class="settings-row-info">
        <div class="settings-row-label">{label}</div>
        <div class="settings-row-hint">{hint}</div>
      </div>
      <div class="settings-row-control">{children}</div>
    </div>
  );
}

export function SettingsTextField(p: { value: string; placeholder: string; maxLength: number; label: string; onChange: (text: string) => void }) {
  return (
    <div class="settings-text">
      <input
        type="text"
        value={p.value}
        placeholder={p.placeholder}
        maxLength={p.maxLength}
        spellcheck={false}
        aria-label={p.label}
        onInput={(e) => p.onChange(e.currentTarget.value)}
      />
    </div>
  );
}

export function SegmentedRadio<T extends string>(p: { value: string; options: readonly Option<T>[]; label: string; onChange: (value: T) => void }) {
  return (
    <div class="srad" role="group" aria-label={p.label}>
      {p.options.map(([value, label]) => (
        <button
          key={value}
          type="button"
          class={value === p.value ? 'srad-btn is-active' : 'srad-btn'}
          aria-pressed={value === p.value}
          onClick={() => p.onChange(value)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function SwatchRow(p: { value: string; options: readonly Option[]; onChange: (colour: string) => void }) {
  return (
    <div class="swatch-row">
      {p.options.map(([colour, label]) => {
        const active = colour === p.value;
        return (
          <button
            key={colour}
            type="button"
            class={active ? 'swatch is-active' : 'swatch'}
            style={{ color: colour }}
            title={label}
            aria-label={label}
            aria-pressed={active}
            onClick={() => p.onChange(colour)}
          >
            <span class="swatch-dot" style={{ background: colour }} />
            {active && (
              <span class="swatch-check">
                <Icons.check />
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}

export function FolderField({ path, isValid, onPickDirectory }: { path: string; isValid: boolean; onPickDirectory: () => void }) {
  return (
    <div class={isValid ? 'folder-field is-set' : 'folder-field is-unset'}>
      <Icons.folder class="folder-field-icon" aria-hidden="true" />
      <div class="folder-field-path" title={isValid ? path : 'No folder selected'}>
        {isValid ? <bdi>{path}</bdi> : <span class="folder-field-empty">Not set</span>}
      </div>
      <button
        type="button"
        class="folder-field-btn"
        aria-label={isValid ? 'Change game folder' : 'Choose game folder'}
        onClick={() => onPickDirectory()}
      >
        {isValid ? 'Change…' : 'Choose…'}
      </button>
    </div>
  );
}

export interface SettingsModalProps {
  settings: UiSettings;
  gameDir: string;
  hasGameDirectory: boolean;
  onPickDirectory: () => void;
  onChange: SetSetting;
  onClose: () => void;
}

export function SettingsModal({ settings, gameDir, hasGameDirectory, onPickDirectory, onChange, onClose }: SettingsModalProps) {
  return (
    <ModalFrame onClose={onClose} className="settings-modal" label="Settings">
      <div class="settings-head">
        <h2>Settings</h2>
        <CloseButton onClick={onClose} extra="settings-close" />
      </div>
      <div class="settings-body">
        <section class="settings-section">
          <div class="settings-section-title">Profile</div>
          <SettingsRow label="Username" hint="Shown to other players on the LAN">
            <SettingsTextField
              value={settings.username}
              placeholder="Enter a username"
              maxLength={USERNAME_MAX}
              label="Username"
              onChange={(v) => onChange('username', v)}
            />
          </SettingsRow>
          <SettingsRow label="Language" hint="Interface language">
            <SegmentedRadio value={settings.language} options={LANGUAGE_OPTIONS} label="Language" onChange={(v) => onChange('language', v)} />
          </SettingsRow>
        </section>
        <section class="settings-section">
          <div class="settings-section-title">Appearance</div>
          <SettingsRow label="Accent color" hint="Used for primary actions and highlights">
            <SwatchRow value={settings.accent} options={ACCENT_OPTIONS} onChange={(v) => onChange('accent', v)} />
          </SettingsRow>
          <SettingsRow label="Background" hint="Backdrop behind the library">
            <SegmentedRadio value={settings.bg} options={BACKGROUND_OPTIONS} label="Background" onChange={(v) => onChange('bg', v)} />
          </SettingsRow>
        </section>
        <section class="settings-section">
          <div class="settings-section-title">Library</div>
          <SettingsRow label="Game folder" hint="Parent directory where games are downloaded and installed">
            <FolderField path={gameDir} isValid={hasGameDirectory} onPickDirectory={onPickDirectory} />
          </SettingsRow>
          <SettingsRow label="Grid density" hint="How tightly cards are packed">
            <SegmentedRadio value={settings.density} options={DENSITY_OPTIONS} label="Grid density" onChange={(v) => onChange('density', v)} />
          </SettingsRow>
          <SettingsRow label="Cover aspect" hint="Shape of the cover art on each card">
            <SegmentedRadio value={settings.aspect} options={ASPECT_OPTIONS} label="Cover aspect" onChange={(v) => onChange('aspect', v)} />
          </SettingsRow>
        </section>
      </div>
      <div class="settings-foot">
        <span class="settings-build-nr">Build-Nr: {BUILD_NUMBER}</span>
        <button type="button" class="settings-done" onClick={() => onClose()}>
          Done
        </button>
      </div>
    </ModalFrame>
  );
}
