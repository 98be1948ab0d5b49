// The page's fifteen named icons: 16 × 16 view box, drawn in the text colour around them.
import type { ComponentChildren, SVGAttributes } from 'preact';

type IconProps = SVGAttributes<SVGSVGElement>;

/** An icon of `size` pixels: stroked at `width` with round caps and joins, or filled when `width` is 0. */
function icon(size: number, width: number, children: ComponentChildren) {
  const drawing: IconProps =
    width > 0
      ? { fill: 'none', stroke: 'currentColor', 'stroke-width': width, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }
      : { fill: 'currentColor' };
  return (props: IconProps) => (
    <svg width={size} height={size} viewBox="0 0 16 16" {...drawing} aria-hidden="true" focusable="false" {...props}>
      {children}
    </svg>
  );
}

const stroked = icon;
const filled = (size: number, children: ComponentChildren) => icon(size, 0, children);

export const Icons = {
  search: stroked(14, 1.6, [<circle cx="7" cy="7" r="4.5" />, <path d="M10.5 10.5 14 14" />]),
  play: filled(12, <path d="M4 2.5v11a.6.6 0 0 0 .9.5l9-5.5a.6.6 0 0 0 0-1l-9-5.5a.6.6 0 0 0-.9.5Z" />),
  server: stroked(13, 1.5, [
    <rect x="2" y="2" width="12" height="5" rx="1.5" />,
    <rect x="2" y="9" width="12" height="5" rx="1.5" />,
    <circle cx="4.75" cy="4.5" r="0.9" fill="currentColor" stroke="none" />,
    <circle cx="4.75" cy="11.5" r="0.9" fill="currentColor" stroke="none" />,
    <path d="M7 4.5h2.5M7 11.5h2.5" />,
  ]),
  install: stroked(12, 1.7, <path d="M8 2v8M4.5 6.5 8 10l3.5-3.5M3 13h10" />),
  download: stroked(12, 1.7, <path d="M8 2v8M4.5 6.5 8 10l3.5-3.5M3 14h10" />),
  folder: stroked(14, 1.5, <path d="M2 4.5A1.5 1.5 0 0 1 3.5 3h2.6l1.5 1.5h4.9A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5Z" />),
  kebab: filled(14, [<circle cx="8" cy="3.5" r="1.4" />, <circle cx="8" cy="8" r="1.4" />, <circle cx="8" cy="12.5" r="1.4" />]),
  sort: stroked(13, 1.6, <path d="M2.5 4.5h11M4.5 8h7M6.5 11.5h3" />),
  users: stroked(12, 1.5, [
    <circle cx="6" cy="5" r="2.5" />,
    <path d="M1.5 14c0-2.5 2-4.5 4.5-4.5s4.5 2 4.5 4.5" />,
    <circle cx="11.5" cy="6" r="1.8" />,
    <path d="M11.5 9.8c1.8 0 3 1.4 3 3.2" />,
  ]),
  close: stroked(14, 1.7, <path d="M4 4l8 8M12 4l-8 8" />),
  clearCircle: stroked(14, 1.7, [<circle cx="8" cy="8" r="6" />, <path d="M6 6l4 4M10 6l-4 4" />]),
  check: stroked(12, 2, <path d="M3 8.5 6.5 12 13 4.5" />),
  chevron: stroked(11, 1.6, <path d="M4 6l4 4 4-4" />),
  trash: stroked(13, 1.5, <path d="M2.5 4h11M6 4V2.5h4V4M3.8 4l.8 9.2a1 1 0 0 0 1 .8h4.8a1 1 0 0 0 1-.8l.8-9.2" />),
  games: stroked(22, 1.4, [
    <path d="M4.5 4.5h7a3.5 3.5 0 0 1 3.4 2.7l.6 3a2.2 2.2 0 0 1-3.9 1.8L10.5 10h-5l-1.1 2a2.2 2.2 0 0 1-3.9-1.8l.6-3a3.5 3.5 0 0 1 3.4-2.7Z" />,
    <path d="M5 6.3v2.4M3.8 7.5h2.4" />,
    <circle cx="10.5" cy="6.8" r="0.6" fill="currentColor" stroke="none" />,
    <circle cx="12" cy="8.3" r="0.6" fill="currentColor" stroke="none" />,
  ]),
} as const;

export type IconName = keyof typeof Icons;
