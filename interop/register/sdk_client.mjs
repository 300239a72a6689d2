// The @a2a-js/sdk client against a `parlanx register` listener: reads the agent card (from
// /.well-known/agent-card.json on the HTTP bindings, through GetExtendedAgentCard on gRPC),
// then completes a task with SendMessage, another with SendStreamingMessage, and sends one
// message without a DID proof. Prints one JSON line:
//   {"card": name, "interface": binding, "send": {state, text}, "stream": [event kinds],
//    "stream_final": {state, text}, "no_proof": {state, text}}
// Usage: node register/sdk_client.mjs GRPC|JSONRPC|HTTP+JSON <listener url> [CA file]
// With a CA file the gRPC binding is reached over TLS, trusting only that CA.
import { readFileSync } from 'node:fs';
import * as grpc from '@grpc/grpc-js';
import { ClientFactory, ClientFactoryOptions } from '@a2a-js/sdk/client';
import { GrpcTransportFactory } from '@a2a-js/sdk/client/grpc';
import { cases } from './signer.mjs';

const [binding, url, caFile] = process.argv.slice(2);

function userMessage(text) {
  return {
    messageId: crypto.randomUUID(), contextId: '', taskId: '', role: 1,
    parts: [{ content: { $case: 'text', value: text }, metadata: undefined, filename: '', mediaType: '' }],
    metadata: undefined, extensions: [], referenceTaskIds: [],
  };
}
const request = (text) => ({ tenant: '', message: userMessage(text), configuration: undefined, metadata: undefined });
const outcome = (task) => ({
  state: task?.status?.state,
  text: task?.status?.message?.parts?.map((p) => p.content?.value).join(' '),
});

let client;
let card;
if (binding === 'GRPC') {
  const address = url.replace(/^https?:\/\//, '');
  const grpcOptions = caFile
    ? { grpcChannelCredentials: grpc.credentials.createSsl(readFileSync(caFile)) }
    : undefined;
  const bootstrap = {
    name: 'bootstrap', supportedInterfaces: [{ url: address, protocolBinding: 'GRPC', tenant: '', protocolVersion: '1.0' }],
    capabilities: {}, skills: [], defaultInputModes: [], defaultOutputModes: [],
  };
  const transport = await new GrpcTransportFactory(grpcOptions).create(address, bootstrap);
  card = await transport.getExtendedAgentCard({ tenant: '' });
  const options = ClientFactoryOptions.createFrom(ClientFactoryOptions.default, {
    transports: [new GrpcTransportFactory(grpcOptions)],
  });
  client = await new ClientFactory(options).createFromAgentCard(card);
} else {
  client = await new ClientFactory().createFromUrl(url);
  card = await client.getAgentCard();
}

const result = { card: card.name, interface: card.supportedInterfaces?.[0]?.protocolBinding };
const sent = await client.sendMessage(request(cases.valid));
result.send = outcome(sent);
result.stream = [];
let last;
for await (const event of client.sendMessageStream(request(cases.task_header))) {
  result.stream.push(event.payload?.$case);
  if (event.payload?.$case === 'task') last = event.payload.value;
}
result.stream_final = outcome(last);
result.no_proof = outcome(await client.sendMessage(request(cases.plain)));
process.stdout.write(JSON.stringify(result) + '\n');
process.exit(0);
