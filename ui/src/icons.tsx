// The icon set: Lucide's geometry, drawn as inline SVG with the attributes
// and class list the style sheet and the tests rely on. The shapes come from
// lucide-react's icon data; the element is rendered here so that the classes
// keep one fixed form ("lucide", the name through camel case, the name) no
// matter how a release names its aliases.

import { createElement, type ReactElement, type SVGProps } from "react";

import * as arrowLeftData from "lucide-react/dist/esm/icons/arrow-left.mjs";
import * as arrowRightData from "lucide-react/dist/esm/icons/arrow-right.mjs";
import * as audioLinesData from "lucide-react/dist/esm/icons/audio-lines.mjs";
import * as bookOpenData from "lucide-react/dist/esm/icons/book-open.mjs";
import * as botData from "lucide-react/dist/esm/icons/bot.mjs";
import * as checkData from "lucide-react/dist/esm/icons/check.mjs";
import * as circleCheckData from "lucide-react/dist/esm/icons/circle-check.mjs";
import * as circleQuestionMarkData from "lucide-react/dist/esm/icons/circle-question-mark.mjs";
import * as cloudData from "lucide-react/dist/esm/icons/cloud.mjs";
import * as copyData from "lucide-react/dist/esm/icons/copy.mjs";
import * as downloadData from "lucide-react/dist/esm/icons/download.mjs";
import * as externalLinkData from "lucide-react/dist/esm/icons/external-link.mjs";
import * as fileTextData from "lucide-react/dist/esm/icons/file-text.mjs";
import * as houseData from "lucide-react/dist/esm/icons/house.mjs";
import * as infoData from "lucide-react/dist/esm/icons/info.mjs";
import * as keyboardData from "lucide-react/dist/esm/icons/keyboard.mjs";
import * as lifeBuoyData from "lucide-react/dist/esm/icons/life-buoy.mjs";
import * as loaderCircleData from "lucide-react/dist/esm/icons/loader-circle.mjs";
import * as micData from "lucide-react/dist/esm/icons/mic.mjs";
import * as paletteData from "lucide-react/dist/esm/icons/palette.mjs";
import * as pencilData from "lucide-react/dist/esm/icons/pencil.mjs";
import * as plusData from "lucide-react/dist/esm/icons/plus.mjs";
import * as rotateCcwClockData from "lucide-react/dist/esm/icons/rotate-ccw-clock.mjs";
import * as searchData from "lucide-react/dist/esm/icons/search.mjs";
import * as settingsData from "lucide-react/dist/esm/icons/settings.mjs";
import * as sparklesData from "lucide-react/dist/esm/icons/sparkles.mjs";
import * as squareData from "lucide-react/dist/esm/icons/square.mjs";
import * as starData from "lucide-react/dist/esm/icons/star.mjs";
import * as trash2Data from "lucide-react/dist/esm/icons/trash.mjs";
import * as triangleAlertData from "lucide-react/dist/esm/icons/triangle-exclamation-point.mjs";
import * as volume2Data from "lucide-react/dist/esm/icons/volume-2.mjs";
import * as xData from "lucide-react/dist/esm/icons/x.mjs";

type IconNode = ReadonlyArray<readonly [string, Record<string, string | number>]>;

function nodeOf(module: unknown): IconNode {
  return (module as { __iconData: { node: IconNode } }).__iconData.node;
}

/** "trash-2" → "trash2": the name through camel case and back, as Lucide's first class has it. */
export function roundTripName(name: string): string {
  const camel = name.replace(/-([a-z0-9])/g, (_, ch: string) => ch.toUpperCase());
  return camel.replace(/([a-z0-9])([A-Z])/g, "$1-$2").toLowerCase();
}

/** The class list of an icon: fixed classes first, then the caller's, each once. */
export function iconClassList(name: string, className?: string): string {
  const tokens = new Set<string>(["lucide", `lucide-${roundTripName(name)}`, `lucide-${name}`]);
  for (const token of (className ?? "").split(/\s+/)) if (token) tokens.add(token);
  return [...tokens].join(" ");
}

export interface IconProps {
  className?: string;
  /** Only the history's star is ever filled. */
  fill?: string;
}

export type IconComponent = ((props: IconProps) => ReactElement) & { iconName: string };

function makeIcon(name: string, node: IconNode): IconComponent {
  const Icon = ({ className, fill }: IconProps) =>
    createElement(
      "svg",
      {
        xmlns: "http://www.w3.org/2000/svg",
        width: 24,
        height: 24,
        viewBox: "0 0 24 24",
        fill: fill ?? "none",
        stroke: "currentColor",
        strokeWidth: 2,
        strokeLinecap: "round",
        strokeLinejoin: "round",
        className: iconClassList(name, className),
        "aria-hidden": "true",
      } satisfies SVGProps<SVGSVGElement>,
      node.map(([tag, attrs], i) => createElement(tag, { ...attrs, key: i })),
    );
  return Object.assign(Icon, { iconName: name });
}

export const ArrowLeft = makeIcon("arrow-left", nodeOf(arrowLeftData));
export const ArrowRight = makeIcon("arrow-right", nodeOf(arrowRightData));
export const AudioLines = makeIcon("audio-lines", nodeOf(audioLinesData));
export const BookOpen = makeIcon("book-open", nodeOf(bookOpenData));
export const Bot = makeIcon("bot", nodeOf(botData));
export const Check = makeIcon("check", nodeOf(checkData));
export const CircleCheck = makeIcon("circle-check", nodeOf(circleCheckData));
export const CircleQuestionMark = makeIcon("circle-question-mark", nodeOf(circleQuestionMarkData));
export const Cloud = makeIcon("cloud", nodeOf(cloudData));
export const Copy = makeIcon("copy", nodeOf(copyData));
export const Download = makeIcon("download", nodeOf(downloadData));
export const ExternalLink = makeIcon("external-link", nodeOf(externalLinkData));
export const FileText = makeIcon("file-text", nodeOf(fileTextData));
export const House = makeIcon("house", nodeOf(houseData));
export const Info = makeIcon("info", nodeOf(infoData));
export const Keyboard = makeIcon("keyboard", nodeOf(keyboardData));
export const LifeBuoy = makeIcon("life-buoy", nodeOf(lifeBuoyData));
export const LoaderCircle = makeIcon("loader-circle", nodeOf(loaderCircleData));
export const Mic = makeIcon("mic", nodeOf(micData));
export const Palette = makeIcon("palette", nodeOf(paletteData));
export const Pencil = makeIcon("pencil", nodeOf(pencilData));
export const Plus = makeIcon("plus", nodeOf(plusData));
export const RotateCcwClock = makeIcon("rotate-ccw-clock", nodeOf(rotateCcwClockData));
export const Search = makeIcon("search", nodeOf(searchData));
export const Settings = makeIcon("settings", nodeOf(settingsData));
export const Sparkles = makeIcon("sparkles", nodeOf(sparklesData));
export const Square = makeIcon("square", nodeOf(squareData));
export const Star = makeIcon("star", nodeOf(starData));
export const Trash2 = makeIcon("trash-2", nodeOf(trash2Data));
export const TriangleAlert = makeIcon("triangle-alert", nodeOf(triangleAlertData));
export const Volume2 = makeIcon("volume-2", nodeOf(volume2Data));
export const X = makeIcon("x", nodeOf(xData));

/** Every icon of the set by its Lucide name. */
export const icons = {
  "arrow-left": ArrowLeft,
  "arrow-right": ArrowRight,
  "audio-lines": AudioLines,
  "book-open": BookOpen,
  "bot": Bot,
  "check": Check,
  "circle-check": CircleCheck,
  "circle-question-mark": CircleQuestionMark,
  "cloud": Cloud,
  "copy": Copy,
  "download": Download,
  "external-link": ExternalLink,
  "file-text": FileText,
  "house": House,
  "info": Info,
  "keyboard": Keyboard,
  "life-buoy": LifeBuoy,
  "loader-circle": LoaderCircle,
  "mic": Mic,
  "palette": Palette,
  "pencil": Pencil,
  "plus": Plus,
  "rotate-ccw-clock": RotateCcwClock,
  "search": Search,
  "settings": Settings,
  "sparkles": Sparkles,
  "square": Square,
  "star": Star,
  "trash-2": Trash2,
  "triangle-alert": TriangleAlert,
  "volume-2": Volume2,
  "x": X,
} as const satisfies Record<string, IconComponent>;

export type IconName = keyof typeof icons;
