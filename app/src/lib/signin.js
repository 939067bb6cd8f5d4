// Addresses of the sign-in page, formed from the account service's registration address.

export const GATEWAY_SITE = 'https://orvane.ai';

export function accountBase(registerUrl) {
  try {
    const u = new URL(registerUrl);
    if (u.protocol === 'http:' || u.protocol === 'https:') return u.origin;
  } catch {
    // not an address
  }
  return GATEWAY_SITE;
}

// A mainland mobile number as 11 bare digits, or '' when the text is not one.
export function mainlandPhone(text) {
  let s = String(text || '').replace(/[\s\-()]/g, '');
  const m = s.match(/^\+?86(1\d{10})$/);
  if (m) s = m[1];
  return /^1[3-9]\d{9}$/.test(s) ? s : '';
}

export function forgotPasswordUrl(base, account) {
  const phone = mainlandPhone(account);
  return base + '/forgot-password' + (phone ? '?phone=' + phone : '');
}
