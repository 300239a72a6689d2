// An OTLP/gRPC collector for our exporters: a grpc-js server of the trace and metrics services
// whose requests are decoded with the message classes the OpenTelemetry project publishes in
// @opentelemetry/otlp-transformer (generated from the OTLP .proto files).
// Usage: node collector.mjs [--refuse] [--tls <dir>]
// Prints "LISTENING <port>" once bound on 127.0.0.1, then one line per request received:
// "TRACES <json>" or "METRICS <json>", the request in protobuf's JSON form (ids as hex).
// With --refuse every export is answered UNAVAILABLE. With --tls it serves TLS with the
// certificate and key <dir>/server.crt and <dir>/server.key. Stops when standard input closes.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import grpc from '@grpc/grpc-js';

const require = createRequire(import.meta.url);
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
const otlp = root.opentelemetry.proto;
const refuse = process.argv.includes('--refuse');
const tlsAt = process.argv.indexOf('--tls');
const credentials =
  tlsAt < 0
    ? grpc.ServerCredentials.createInsecure()
    : grpc.ServerCredentials.createSsl(
        null,
        [
          {
            cert_chain: readFileSync(path.join(process.argv[tlsAt + 1], 'server.crt')),
            private_key: readFileSync(path.join(process.argv[tlsAt + 1], 'server.key')),
          },
        ],
        false,
      );

// Identifiers are shown in hex, as traceparent writes them; other bytes in base64.
const ids = new Set(['traceId', 'spanId', 'parentSpanId']);
const asJson = (Type, message) =>
  JSON.stringify(
    Type.toObject(message, { longs: String, enums: String, bytes: String, defaults: false }),
    (key, value) =>
      ids.has(key) && typeof value === 'string' ? Buffer.from(value, 'base64').toString('hex') : value,
  );

function unary(prefix, Request, Response) {
  return {
    path: undefined,
    requestStream: false,
    responseStream: false,
    requestDeserialize: (buf) => Request.decode(buf),
    requestSerialize: (m) => Buffer.from(Request.encode(m).finish()),
    responseSerialize: (m) => Buffer.from(Response.encode(Response.create(m)).finish()),
    responseDeserialize: (buf) => Response.decode(buf),
    handler(call, callback) {
      console.log(prefix + ' ' + asJson(Request, call.request));
      if (refuse) {
        callback({ code: grpc.status.UNAVAILABLE, details: 'collector refuses' });
        return;
      }
      callback(null, {});
    },
  };
}

function service(name, prefix, Request, Response) {
  const method = unary(prefix, Request, Response);
  method.path = '/' + name + '/Export';
  return { definition: { Export: method }, handlers: { Export: method.handler } };
}

const trace = service(
  'opentelemetry.proto.collector.trace.v1.TraceService',
  'TRACES',
  otlp.collector.trace.v1.ExportTraceServiceRequest,
  otlp.collector.trace.v1.ExportTraceServiceResponse,
);
const metrics = service(
  'opentelemetry.proto.collector.metrics.v1.MetricsService',
  'METRICS',
  otlp.collector.metrics.v1.ExportMetricsServiceRequest,
  otlp.collector.metrics.v1.ExportMetricsServiceResponse,
);

const server = new grpc.Server();
server.addService(trace.definition, trace.handlers);
server.addService(metrics.definition, metrics.handlers);
server.bindAsync('127.0.0.1:0', credentials, (err, port) => {
  if (err) {
    console.error('bind failed: ' + err.message);
    process.exit(1);
  }
  console.log('LISTENING ' + port);
});
process.stdin.on('end', () => server.forceShutdown());
process.stdin.on('close', () => server.forceShutdown());
process.stdin.resume();
