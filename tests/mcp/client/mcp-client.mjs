// Drives `vettra-cli mcp` through the official MCP client over its stdio transport.
// Usage: node mcp-client.mjs VETTRA_CLI STEPS_JSON
//   STEPS_JSON: an array of {"tool": NAME, "arguments": {...}, "timeout": MS (optional)}, called
//   in order in one session.
// Prints one JSON object: the server's info, its tools and each call's result (or the error the
// client raised for it), for the test to check.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [cli, stepsJson] = process.argv.slice(2);
const steps = JSON.parse(stepsJson ?? '[]');

const transport = new StdioClientTransport({
  command: cli,
  args: ['mcp'],
  // The test's own settings, runtime folder and bus, not the transport's short default list.
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'vettra-test', version: '1.0.0' });
await client.connect(transport);

const out = {
  serverVersion: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  ping: await client.ping(),
  results: [],
};
for (const step of steps) {
  try {
    // Long enough for a question the user answers late.
    out.results.push(
      await client.callTool({ name: step.tool, arguments: step.arguments ?? {} }, undefined, {
        timeout: step.timeout ?? 120000,
      }),
    );
  } catch (error) {
    out.results.push({ clientError: { code: error.code ?? null, message: String(error.message) } });
  }
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
