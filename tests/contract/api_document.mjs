// docs/openapi.yaml as the judge of replies: loads and validates the
// document as OpenAPI 3.1, then checks each reply against the operation's
// documented responses (status, content type, required headers, body
// schema) and keeps count of which documented statuses were seen.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020Module from 'ajv/dist/2020.js';

const Ajv2020 = Ajv2020Module.default || Ajv2020Module;

// The document's request and reply bodies: JSON only, but the 400 replies
// are labelled text/plain, so the schema decides how a body is read.
function readsAsText(schema) {
  return schema.type === 'string' || typeof schema.const === 'string' ||
    (Array.isArray(schema.enum) && schema.enum.every((v) => typeof v === 'string'));
}

function mediaTypeMatches(key, contentType) {
  if (key === '*/*') return true;
  return key.toLowerCase() === contentType.toLowerCase();
}

export async function loadApiDocument(file) {
  // validate() checks the document against the OpenAPI 3.1 schema and
  // resolves every $ref; a second, unresolved copy keeps the examples' form.
  const api = await SwaggerParser.validate(file);
  assert.match(api.openapi, /^3\.1\./, 'the document is OpenAPI 3.1');
  const ajv = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true });
  ajv.addFormat('int64', { type: 'number', validate: Number.isInteger });
  const compiled = new Map();
  const validator = (schema) => {
    if (!compiled.has(schema)) compiled.set(schema, ajv.compile(schema));
    return compiled.get(schema);
  };
  const reached = new Set();
  const usedExamples = new Set();

  const operation = (op) => {
    const [method, route] = op.split(' ');
    const found = api.paths[route] && api.paths[route][method.toLowerCase()];
    assert.ok(found, `${op} is not in the document`);
    return found;
  };

  const validate = (schema, value, what) => {
    const check = validator(schema);
    assert.ok(check(value), `${what}: ${ajv.errorsText(check.errors)}\n${JSON.stringify(value)}`);
  };

  return {
    api,
    operations() {
      const ops = [];
      for (const [route, item] of Object.entries(api.paths)) {
        for (const method of ['get', 'head', 'post', 'put', 'delete', 'patch', 'options']) {
          if (item[method]) ops.push(`${method.toUpperCase()} ${route}`);
        }
      }
      return ops;
    },

    // The request body of a named example and the status and reply under
    // which the document shows it.
    example(op, name) {
      const o = operation(op);
      const requestExample = o.requestBody &&
        o.requestBody.content['application/json'].examples[name];
      for (const [status, response] of Object.entries(o.responses)) {
        for (const [type, media] of Object.entries(response.content || {})) {
          const shown = media.examples && media.examples[name];
          if (shown) {
            usedExamples.add(shown);
            return {
              status: Number(status),
              type,
              request: requestExample && requestExample.value,
              requestSchema: o.requestBody && o.requestBody.content['application/json'].schema,
              reply: shown.externalValue ?
                fs.readFileSync(path.resolve(path.dirname(file), shown.externalValue)) : shown.value,
            };
          }
        }
      }
      throw new Error(`${op} shows no reply named ${name}`);
    },

    // Holds one reply to the documented responses of `op`; gives the body as
    // read (parsed JSON, a text, or the bytes of a file).
    check(op, method, reply) {
      const o = operation(op);
      const response = o.responses[String(reply.status)];
      assert.ok(response, `${op} answered ${reply.status}, which the document does not describe`);
      reached.add(`${op} ${reply.status}`);
      for (const [name, header] of Object.entries(response.headers || {})) {
        const value = reply.headers.get(name.toLowerCase());
        if (header.required) assert.ok(value !== undefined, `${op} ${reply.status}: no ${name}`);
        if (value !== undefined) validate(header.schema, value, `${op} ${reply.status} ${name}`);
      }
      const contentType = reply.headers.get('content-type');
      const isHead = method === 'HEAD';
      if (!isHead) {
        assert.equal(reply.headers.get('content-length') !== undefined ||
          reply.headers.get('transfer-encoding') !== undefined || reply.status === 304, true,
          `${op} ${reply.status}: the body is framed`);
      }
      if (contentType === undefined) {
        assert.equal(reply.body.length, 0, `${op} ${reply.status}: a body without a content type`);
        assert.ok(!response.content || response['x-empty-body'],
          `${op} ${reply.status}: the document promises a body, none came`);
        return null;
      }
      const entry = Object.entries(response.content || {})
        .find(([key]) => mediaTypeMatches(key, contentType));
      assert.ok(entry, `${op} ${reply.status}: the content type ${contentType} is not documented`);
      if (isHead) {
        assert.equal(reply.body.length, 0, `${op} ${reply.status}: HEAD with a body`);
        return null;
      }
      const [key, media] = entry;
      if (key === '*/*') return reply.body;
      const text = reply.body.toString('utf8');
      if (readsAsText(media.schema)) {
        validate(media.schema, text, `${op} ${reply.status} body`);
        return text;
      }
      let value;
      assert.doesNotThrow(() => { value = JSON.parse(text); }, `${op} ${reply.status}: not JSON`);
      validate(media.schema, value, `${op} ${reply.status} body`);
      return value;
    },

    validateRequest(schema, value, what) {
      const check = validator(schema);
      return { valid: check(value), errors: ajv.errorsText(check.errors), what };
    },

    // Documented statuses that no reply had, apart from those in `excused`.
    unreached(excused) {
      const missing = [];
      for (const op of this.operations()) {
        for (const status of Object.keys(operation(op).responses)) {
          const key = `${op} ${status}`;
          if (!reached.has(key) && !(key in excused)) missing.push(key);
        }
      }
      return missing;
    },

    // Response examples of the document that no request was held to; one
    // that two operations share (a response both refer to) counts once.
    unusedExamples() {
      const unused = [];
      for (const op of this.operations()) {
        for (const [status, response] of Object.entries(operation(op).responses)) {
          for (const media of Object.values(response.content || {})) {
            for (const [name, shown] of Object.entries(media.examples || {})) {
              if (!usedExamples.has(shown)) unused.push(`${op} ${status} ${name}`);
            }
          }
        }
      }
      return unused;
    },
  };
}
