// Runs in every page of a game window, at document start and before the page's own scripts.
// On the game site only, it tells the page it runs inside the launcher, turns F11 and Alt+Enter
// into the window's fullscreen toggle, and sends pop-ups and blank-target links to the user's
// browser. The program fills in the version and the game site's host name (the two quoted
// placeholders below) before the window opens.
(() => {
  'use strict';
  // Error pages of the web view and about:blank get nothing.
  if (location.hostname !== '__HOST__') return;

  // Taken now, before the page's scripts run and could replace it.
  const bridge = window.__KESTRUNE__;
  const ignore = () => {};
  // The page is never told about a failed command.
  const invoke = (command, args) => {
    try {
      bridge.invoke(command, args).catch(ignore);
    } catch {
      // No bridge in this page: nothing to call.
    }
  };

  const openOutside = (address) => {
    let url;
    try {
      url = new URL(address, location.href);
    } catch {
      return;
    }
    if (url.protocol === 'https:' || url.protocol === 'http:') {
      invoke('abrir_afuera', { url: url.href });
    }
  };

  window.kestrunePC = { version: '__VERSION__' };

  window.addEventListener(
    'keydown',
    (event) => {
      const toggles = event.key === 'F11' || (event.key === 'Enter' && event.altKey);
      if (!toggles) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      // A held key toggles once.
      if (!event.repeat) invoke('pantalla_completa');
    },
    true,
  );

  // Without an address a browser opens about:blank, which is nothing worth a browser tab.
  window.open = (address) => {
    if (address !== undefined && address !== '') openOutside(address);
    return null;
  };

  document.addEventListener(
    'click',
    (event) => {
      const link = event.target instanceof Element ? event.target.closest('a[target="_blank"]') : null;
      if (!link || typeof link.href !== 'string' || link.href === '') return;
      // Propagation goes on: the page's own click handlers still see the click.
      event.preventDefault();
      openOutside(link.href);
    },
    true,
  );
})();
