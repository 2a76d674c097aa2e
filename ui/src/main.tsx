// The page's script. Both windows' pages wait on nothing but their data, so
// the start asks for it first: this part (the store and the bridge, no
// React) starts the store's `load`, and only once that has asked for the
// settings is the rest fetched and run: React, the root and the pages, most
// of the script, whose parse would otherwise hold up every round trip of the
// start-up before it. Their first draw then mostly has the settings.

import { startPage } from "./pageStart";
import { installErrorReporting } from "./reporting";
import "./index.css";

installErrorReporting();
void startPage(() => import("./drawPage").then(({ drawPage }) => drawPage()));
