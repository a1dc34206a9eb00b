// The dynamic-DNS status page: fetches the status object from the CGI every
// 10 seconds and shows it. The outcome text is HTML (the host-limit text
// carries a link to the provider's login page), so it is parsed into an
// inert template and rebuilt from the few things the daemon's own texts
// use; whatever else it holds is shown as text, never run or loaded.
'use strict';

const statusUrl = '/cgi-bin/mrvnddns-status';
const refreshMs = 10000;

const classWords = {
  success: 'Updated',
  refused: 'Refused by the provider',
  unreachable: 'Provider unreachable',
  none: 'No outcome yet',
  unknown: 'Unknown outcome',
};

// Controls, and the line, paragraph and bidirectional marks that would
// reorder what is shown, become '?', as the daemon writes them.
const unsafeCharacters = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;
function plain(text) {
  return String(text).replace(unsafeCharacters, '?');
}

// A link's address as the daemon writes one (login_url): written out whole
// as http:// or https://, then a host with no user name or password before
// the path. Nothing else is the daemon's: a relative path leads to the
// router's own pages (its reboot, say), //host to a host the text chose,
// https://trusted.example@other.example/ to the host after the "@", and
// http:host or backslashes to what a browser makes of them.
const absoluteWebAddress = /^https?:\/\/[^/\\?#@]+(?:[/?#]|$)/i;
function safeHref(href) {
  if (!absoluteWebAddress.test(href)) return null;
  try {
    const url = new URL(href);
    const web = url.protocol === 'http:' || url.protocol === 'https:';
    return web && url.hostname !== '' && url.username === '' && url.password === '' ? url.href : null;
  } catch (e) {
    return null;
  }
}

// A link as the daemon writes it: an absolute http or https href,
// target="_blank", a colour and an underline, and nothing else.
const linkAttributes = new Set(['href', 'target', 'style', 'rel']);
const styleProperties = new Set(['color', 'text-decoration']);
function rebuildLink(source) {
  const href = safeHref(source.getAttribute('href') || '');
  if (href === null) return null;
  for (const attribute of source.attributes)
    if (!linkAttributes.has(attribute.name)) return null;
  const target = source.getAttribute('target');
  if (target !== null && target !== '_blank') return null;
  const link = document.createElement('a');
  link.href = href;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  // Only these two properties, set through the style object (the page's
  // content policy applies no style attribute), which checks each value.
  for (const declaration of (source.getAttribute('style') || '').split(';')) {
    const colon = declaration.indexOf(':');
    const property = declaration.slice(0, colon).trim().toLowerCase();
    if (colon > 0 && styleProperties.has(property)) link.style.setProperty(property, declaration.slice(colon + 1).trim());
  }
  link.append(...rebuild(source.childNodes, false));
  return link;
}

// Text nodes stay text; a link becomes a new link; any other element, or a
// link inside a link, is shown as its own markup.
function rebuild(nodes, linksAllowed = true) {
  const out = [];
  for (const node of nodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      out.push(document.createTextNode(plain(node.data)));
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      const link = linksAllowed && node.localName === 'a' && node.namespaceURI === 'http://www.w3.org/1999/xhtml'
        ? rebuildLink(node) : null;
      out.push(link !== null ? link : document.createTextNode(plain(node.outerHTML)));
    }
  }
  return out;
}

function showOutcomeText(element, html) {
  // A template's content has no browsing context: nothing in it runs or loads.
  const template = document.createElement('template');
  template.innerHTML = html;
  element.replaceChildren(...rebuild(template.content.childNodes));
}

function setText(id, text) {
  document.getElementById(id).textContent = text === null || text === undefined || text === '' ? '\u2013' : plain(text);
}

function showClass(name, words) {
  const element = document.getElementById('class');
  element.className = 'class ' + name;
  element.textContent = words;
}

function showProblems(problems) {
  const list = document.getElementById('problems');
  list.replaceChildren(...problems.map((problem) => {
    const item = document.createElement('li');
    item.textContent = plain(problem);
    return item;
  }));
  list.hidden = problems.length === 0;
}

function fileProblems(status) {
  const problems = [];
  for (const [name, file] of Object.entries((status && status.files) || {}))
    if (file && typeof file.problem === 'string') problems.push(name + ': ' + file.problem);
  return problems;
}

function show(status) {
  setText('host', status.host);
  if (typeof status.host === 'string' && status.host !== '') document.title = 'Dynamic DNS: ' + plain(status.host);
  const name = Object.prototype.hasOwnProperty.call(classWords, status.class) ? status.class : 'unknown';
  showClass(name, classWords[name]);
  const text = document.getElementById('text');
  if (typeof status.text === 'string' && status.text !== '') showOutcomeText(text, status.text);
  else if (name === 'none') text.textContent = 'No status yet: the daemon has not finished an update since the router started.';
  else text.textContent = '';
  setText('date', status.date);
  setText('now', status.now);
  const numbers = [status.errid, status.errid2].filter((n) => typeof n === 'number');
  setText('errids', numbers.join(', '));
  showProblems(fileProblems(status));
}

function showError(words, problems) {
  showClass('error', 'Status unavailable');
  document.getElementById('text').textContent = plain(words);
  showProblems(problems);
}

async function refresh() {
  try {
    const response = await fetch(statusUrl, { cache: 'no-store', credentials: 'same-origin' });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok || body === null || typeof body !== 'object') {
      const words = body && typeof body.error === 'string' ? body.error : 'the status could not be fetched (HTTP ' + response.status + ')';
      showError(words, fileProblems(body && body.status));
    } else {
      show(body);
    }
  } catch (e) {
    showError('the router did not answer', []);
  }
  document.getElementById('fetched').textContent = 'Last fetched ' + new Date().toLocaleTimeString() + '.';
  document.documentElement.dataset.fetched = String(Number(document.documentElement.dataset.fetched || 0) + 1);
  setTimeout(refresh, refreshMs);
}

refresh();
