import { describeEntry } from "../entry-checks";

describeEntry("mobile");
