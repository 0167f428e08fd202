import { createSignal, For, type JSX } from "solid-js";
import { render } from "solid-js/web";

import "../src/desktop/desktop.css";
import {
  Button,
  defineIcons,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogTitle,
  IconButton,
  Menu,
  MenuContent,
  MenuItem,
  MenuRadioGroup,
  MenuRadioItem,
  MenuSeparator,
  MenuTrigger,
  NumberField,
  PasswordField,
  SearchField,
  SegmentedControl,
  Select,
  Spinner,
  Switch,
  TagsField,
  TextField,
  type ButtonVariant,
} from "../src/kit";
import { iconSlots, MoonIcon, SearchIcon, SettingsIcon, TvIcon } from "../src/shared";
import styles from "./kit-page.module.css";

// Every kit component in its common states, for the browser tests and their screenshots.
const theme = new URLSearchParams(location.search).get("theme");
if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;

defineIcons(iconSlots);

const variants: ButtonVariant[] = [
  "primary",
  "secondary",
  "outline",
  "ghost",
  "danger",
  "danger-ghost",
  "danger-outline",
  "link",
];
const forever = 10 * 60 * 1000;
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function Card(props: { title: string; wide?: boolean; children: JSX.Element }) {
  return (
    <section class={props.wide ? `${styles.card} ${styles.wide}` : styles.card}>
      <h2 class={styles.cardTitle}>{props.title}</h2>
      {props.children}
    </section>
  );
}

function KitPage() {
  const [runs, setRuns] = createSignal(0);
  const [pressed, setPressed] = createSignal(true);
  const [dialogOpen, setDialogOpen] = createSignal(false);
  const [formOpen, setFormOpen] = createSignal(false);
  const [folder, setFolder] = createSignal("all");
  const [show, setShow] = createSignal("all");
  const [segment, setSegment] = createSignal("recent");
  const [hwAccel, setHwAccel] = createSignal(true);
  const [autoLaunch, setAutoLaunch] = createSignal(false);
  const [search, setSearch] = createSignal("Northern");
  const [count, setCount] = createSignal("3");
  const [tags, setTags] = createSignal(["Mystery", "Nordic"]);

  return (
    <main class={styles.page}>
      <h1 class={styles.heading}>Kit</h1>
      <div class={styles.grid}>
        <Card title="Button variants" wide>
          <div class={styles.row}>
            <For each={variants}>{(variant) => <Button variant={variant}>{variant}</Button>}</For>
          </div>
          <div class={styles.row}>
            <Button size="sm">Small</Button>
            <Button size="md" variant="outline">
              Medium
            </Button>
            <Button size="lg" variant="secondary">
              Large
            </Button>
            <Button disabled variant="outline">
              Disabled
            </Button>
            <Button pressed={pressed()} variant="outline" onClick={() => setPressed(!pressed())}>
              Pressed
            </Button>
          </div>
          <Button block variant="secondary">
            Block
          </Button>
        </Card>

        <Card title="Action states">
          <div class={styles.row}>
            <Button
              onClick={async () => {
                setRuns(runs() + 1);
                await wait(600);
              }}
            >
              Rescan
            </Button>
            <Button
              variant="outline"
              onClick={async () => {
                await wait(50);
                throw new Error("Movanith is still offline");
              }}
            >
              Retry
            </Button>
            <span class={styles.note} data-testid="runs">
              {`runs ${runs()}`}
            </span>
          </div>
          <div class={styles.row}>
            <Button loading variant="outline">
              Check for updates
            </Button>
            <Button status="pending" pendingLabel="Sending…" variant="secondary">
              Send
            </Button>
            <Button status="success" successLabel="Copied" successDuration={forever} variant="outline">
              Copy link
            </Button>
          </div>
        </Card>

        <Card title="Icon buttons and spinner">
          <div class={styles.row}>
            <IconButton label="Open settings" tooltip="Settings" size="sm">
              <SettingsIcon size={18} />
            </IconButton>
            <IconButton label="Switch to dark theme" size="sm">
              <MoonIcon size={18} />
            </IconButton>
            <IconButton label="Search titles" variant="outline">
              <SearchIcon size={20} />
            </IconButton>
            <IconButton label="Cast to TV" variant="primary" size="lg">
              <TvIcon size={22} />
            </IconButton>
            <IconButton label="Settings page" pressed size="sm">
              <SettingsIcon size={18} />
            </IconButton>
          </div>
          <div class={styles.row}>
            <Spinner />
            <span class={styles.note}>Starting Movanith…</span>
            <Spinner label="Sending command" size={20} />
          </div>
        </Card>

        <Card title="Fields">
          <TextField label="Folder name" helperText="Shown in the folder menu" placeholder="Movies" />
          <TextField label="Library path" required errorText="Choose a folder first" value="" />
          <TextField label="Note" clearable value="Living room" />
          <SearchField
            aria-label="Search titles"
            placeholder="Search titles…"
            value={search()}
            onInput={(event) => setSearch(event.currentTarget.value)}
            clearable
          />
        </Card>

        <Card title="More fields">
          <NumberField label="Episodes" value={count()} onValueChange={setCount} min={0} max={99} />
          <PasswordField label="Password" value="hunter22" />
          <TagsField label="Tags" value={tags()} onValueChange={setTags} placeholder="Add tag" />
        </Card>

        <Card title="Menu, select, switch, segments">
          <div class={styles.row}>
            <Menu>
              <MenuTrigger variant={folder() === "all" ? "outline" : "secondary"} size="sm">
                {folder() === "all" ? "Folders" : folder()}
              </MenuTrigger>
              <MenuContent label="Filter by folder">
                <MenuRadioGroup value={folder()} onValueChange={setFolder}>
                  <MenuRadioItem value="all">All folders</MenuRadioItem>
                  <MenuRadioItem value="Movies" tooltip="/Volumes/Movies">
                    Movies
                  </MenuRadioItem>
                  <MenuRadioItem value="Downloads" tooltip="/home/user/Downloads">
                    Downloads
                  </MenuRadioItem>
                </MenuRadioGroup>
                <MenuSeparator />
                <MenuItem value="add">Add folder…</MenuItem>
                <MenuItem value="none" disabled>
                  No folders added
                </MenuItem>
              </MenuContent>
            </Menu>
            <Select
              label="Show"
              hideLabel
              size="sm"
              value={show()}
              onValueChange={setShow}
              options={[
                { value: "all", label: "All" },
                { value: "recent", label: "Recently added" },
                { value: "series", label: "Series" },
              ]}
            />
            <Button variant="outline" size="sm" onClick={() => setDialogOpen(true)}>
              Open dialog
            </Button>
            <Button variant="ghost" size="sm" onClick={() => setFormOpen(true)}>
              Rename
            </Button>
          </div>
          <div class={`${styles.row} ${styles.spaced}`}>
            <span>Use the graphics card when converting</span>
            <Switch
              label="Use the graphics card when converting"
              hideLabel
              checked={hwAccel()}
              onCheckedChange={setHwAccel}
            />
          </div>
          <Switch label="Launch at login" checked={autoLaunch()} onCheckedChange={setAutoLaunch} />
          <SegmentedControl
            label="Show"
            size="sm"
            value={segment()}
            onValueChange={setSegment}
            options={[
              { value: "all", label: "All" },
              { value: "recent", label: "Recently added" },
              { value: "series", label: "Series" },
            ]}
          />
        </Card>
      </div>

      <Dialog open={dialogOpen()} onOpenChange={setDialogOpen}>
        <DialogContent size="sm">
          <DialogTitle>Remove folder?</DialogTitle>
          <DialogDescription>Its titles leave the library; the files stay on disk.</DialogDescription>
          <div class={styles.row}>
            <Button variant="danger" onClick={() => setDialogOpen(false)}>
              Remove
            </Button>
            <Button variant="ghost" onClick={() => setDialogOpen(false)}>
              Cancel
            </Button>
          </div>
        </DialogContent>
      </Dialog>
      <Dialog open={formOpen()} onOpenChange={setFormOpen}>
        <DialogContent size="md" instant fitViewport>
          <DialogTitle>Rename folder</DialogTitle>
          <TextField label="Name" value="Movies" data-modal-focus />
        </DialogContent>
      </Dialog>
    </main>
  );
}

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
render(() => <KitPage />, root);
