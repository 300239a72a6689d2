import { tests } from "@bufbuild/cel-spec/testdata/conformance.js";
process.stdout.write(JSON.stringify(tests));
