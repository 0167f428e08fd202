import { vi } from "vitest";

import { describeEntry } from "../entry-checks";

// The first load transforms the whole page's module graph, which takes long on a busy machine.
vi.setConfig({ testTimeout: 90_000 });

describeEntry("desktop");
