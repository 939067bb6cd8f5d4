import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountBase, forgotPasswordUrl, GATEWAY_SITE, mainlandPhone } from './signin.js';

test('account base is the origin of the registration address', () => {
  assert.equal(accountBase('https://acct.example.test:8443/register?x=1'), 'https://acct.example.test:8443');
  for (const bad of [undefined, '', 'not an address', 'ftp://x.test/']) assert.equal(accountBase(bad), GATEWAY_SITE, String(bad));
});

test('mainland phone numbers', () => {
  const cases = [
    ['+86 138-0013-8000', '13800138000'],
    ['86 (139) 0000 1111', '13900001111'],
    ['13800138000', '13800138000'],
    ['12800138000', ''],
    ['1380013800', ''],
    ['user@example.test', ''],
    ['8613800138000', '13800138000'],
  ];
  for (const [input, want] of cases) assert.equal(mainlandPhone(input), want, input);
  assert.equal(forgotPasswordUrl('https://a.test', '+86 138 0013 8000'), 'https://a.test/forgot-password?phone=13800138000');
  assert.equal(forgotPasswordUrl('https://a.test', 'me@a.test'), 'https://a.test/forgot-password');
});
