import { describeEntry } from "../entry-checks";

describeEntry("desktop");
