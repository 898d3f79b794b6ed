// An independent gateway for the agent's gateway client: @grpc/grpc-js
// serving the same agentgw/v1/agent.proto. Usage: node gateway.js <mode>.
// Prints one JSON object per line on standard output: {"event":"ready",
// "port":N} first, then every exchange, session, message and session end.
// Exits when its standard input closes. Modes: basic, unauth, revoke, churn
// (every session ended at once), idle (sessions only recorded) and driven.
//
// Mode "driven" sends nothing of its own: each line of standard input is an
// order for the newest open session, {"op":"send","msg":{...ServerToAgent}}
// (field names of the .proto, enums by name or number, 64-bit integers as
// strings) or {"op":"end"}, which ends the session with status OK.
'use strict';
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const mode = process.argv[2] || 'basic';
const def = protoLoader.loadSync(path.join(__dirname, '../../proto/agentgw/v1/agent.proto'), {
  keepCase: true,
  longs: String,
  enums: String,
  defaults: false,
  oneofs: true,
});
const pkg = grpc.loadPackageDefinition(def).agentgw.v1;

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}
function ts(secondsFromNow) {
  return { seconds: String(Math.floor(Date.now() / 1000) + secondsFromNow), nanos: 0 };
}

let exchanges = 0;
let sessions = 0;
const open = new Map(); // index -> call, while the session is open

function exchangeToken(call, callback) {
  exchanges += 1;
  emit({ event: 'exchange', n: exchanges, req: call.request, authorization: call.metadata.get('authorization')[0] || '' });
  callback(null, { access_jwt: 'node-jwt-' + exchanges, expires_at: ts(3600), server_time: ts(0) });
}

function session(call) {
  const index = sessions++;
  let received = 0;
  emit({ event: 'session', index, authorization: call.metadata.get('authorization')[0] || '' });
  open.set(index, call);
  const fail = (code, details) => call.emit('error', { code, details });
  if (mode === 'unauth' && index === 0) {
    fail(grpc.status.UNAUTHENTICATED, 'token no longer valid');
    return;
  }
  if (mode === 'churn') {
    call.end();
    return;
  }
  call.on('data', (msg) => {
    received += 1;
    if (mode !== 'idle') emit({ event: 'msg', index, msg });
    if (received === 1 && mode === 'revoke') {
      call.write({ seq: '1', revoked: { reason: 'device removed from account' } });
      call.end();
    }
    if (received === 1 && mode === 'basic' && index === 0) {
      call.write({ seq: '1', command: { command_id: 'cmd-node', type: 'COMMAND_TYPE_CONSOLE', console_line: 'say hi', console_confirmed: true } });
      call.write({ seq: '2', tunnel: { tunnel_id: 't1', tunnel_token: 'tok', ports: [{ name: 'game', proto: 'tcp', public_port: 25565 }] } });
    }
    if (received === 4 && mode === 'basic' && index === 0) fail(grpc.status.UNAVAILABLE, 'gateway restarting');
  });
  const ended = () => {
    if (!open.delete(index)) return;
    emit({ event: 'session_end', index });
  };
  call.on('end', () => {
    ended();
    call.end();
  });
  call.on('error', ended);
  call.on('cancelled', ended);
}

// The driven mode's orders, for the newest open session.
function order(line) {
  if (line.trim() === '') return;
  const o = JSON.parse(line);
  const index = Math.max(-1, ...open.keys());
  const call = open.get(index);
  if (call === undefined) {
    process.stderr.write('no open session for ' + line + '\n');
    return;
  }
  if (o.op === 'send') {
    call.write(o.msg);
  } else if (o.op === 'end') {
    open.delete(index);
    call.end();
    emit({ event: 'session_end', index });
  }
}

const unimplemented = (call, callback) => callback({ code: grpc.status.UNIMPLEMENTED, details: 'not here' });
const server = new grpc.Server();
server.addService(pkg.AgentGateway.service, {
  Session: session,
  ExchangeToken: exchangeToken,
  PullRecipe: unimplemented,
  RequestBackupUpload: unimplemented,
});
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  emit({ event: 'ready', port });
});
if (mode === 'driven') {
  require('readline').createInterface({ input: process.stdin }).on('line', order);
}
process.stdin.on('end', () => server.forceShutdown() || process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.resume();
