// Writes the CEL conformance suite of @bufbuild/cel-spec to standard output as one JSON
// document: {"suite": <the suites and their SimpleTest cases in protobuf JSON form>,
//            "types": [<full names of the messages and enums the cases' own .proto files define>]}.
import { tests } from "@bufbuild/cel-spec/testdata/conformance.js";
import { getTestRegistry } from "@bufbuild/cel-spec/testdata/registry.js";

const types = [];
for (const desc of getTestRegistry()) {
  if ((desc.kind === "message" || desc.kind === "enum") && !desc.typeName.startsWith("google.protobuf.")) {
    types.push(desc.typeName);
  }
}
process.stdout.write(JSON.stringify({ suite: tests, types }));
