// The @a2a-js/sdk client reading one streaming task from a `parlanx register` listener: sends
// a message with a DID proof made by signer.mjs and prints every event of the stream as it
// comes, one JSON line each ({"kind": event kind, "state": task state, "text": status text}),
// then {"end": true} when the stream ends, or {"error": text} when it fails.
// Usage: node register/stream_drain.mjs GRPC|JSONRPC|HTTP+JSON <listener url> <prompt>
import { ClientFactory, ClientFactoryOptions } from '@a2a-js/sdk/client';
import { GrpcTransportFactory } from '@a2a-js/sdk/client/grpc';
import { agent, envelope } from './signer.mjs';

const [binding, url, prompt] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');

let client;
if (binding === 'GRPC') {
  const address = url.replace(/^https?:\/\//, '');
  const card = {
    name: 'listener', supportedInterfaces: [{ url: address, protocolBinding: 'GRPC', tenant: '', protocolVersion: '1.0' }],
    capabilities: { streaming: true }, skills: [], defaultInputModes: [], defaultOutputModes: [],
  };
  const options = ClientFactoryOptions.createFrom(ClientFactoryOptions.default, {
    transports: [new GrpcTransportFactory()],
  });
  client = await new ClientFactory(options).createFromAgentCard(card);
} else {
  client = await new ClientFactory().createFromUrl(url);
}

const message = {
  messageId: crypto.randomUUID(), contextId: '', taskId: '', role: 1,
  parts: [{ content: { $case: 'text', value: envelope(agent, prompt) }, metadata: undefined, filename: '', mediaType: '' }],
  metadata: undefined, extensions: [], referenceTaskIds: [],
};
try {
  for await (const event of client.sendMessageStream({ tenant: '', message, configuration: undefined, metadata: undefined })) {
    const kind = event.payload?.$case;
    const status = kind === 'task' ? event.payload.value.status : event.payload?.value?.status;
    say({ kind, state: status?.state, text: status?.message?.parts?.map((p) => p.content?.value).join(' ') });
  }
  say({ end: true });
} catch (e) {
  say({ error: String(e?.message ?? e) });
}
process.exit(0);
