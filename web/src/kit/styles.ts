// Every stylesheet of the kit, loaded by both pages whichever controls they use, so that the
// kit's rules stay in the shared stylesheet ahead of each page's own.
import "./kit.css";
import "./tooltip.css";
import "./button.css";
import "./dialog.css";
import "./field.css";
import "./menu.css";
import "./select.css";
import "./switch.css";
import "./segmented.css";
