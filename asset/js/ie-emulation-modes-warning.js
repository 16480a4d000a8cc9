/*
 * Internet Explorer's developer tools can emulate older versions of the browser, which
 * renders the page differently from a real old browser. Warn in the console when that
 * happens, so a broken layout is not taken for a bug of the page.
 */
(function () {
  'use strict';

  // The version the user agent claims, or null outside Internet Explorer.
  function claimedVersion() {
    var match = /MSIE ([0-9]{1,}[.0-9]{0,})/.exec(navigator.userAgent);
    if (match === null) {
      return null;
    }
    return parseFloat(match[1]);
  }

  // The version the engine really is, from features that each version added.
  function engineVersion() {
    var ie = claimedVersion();
    if (ie === null) {
      return null;
    }
    var mode = document.documentMode;
    if (typeof mode === 'number') {
      return mode;
    }
    return ie;
  }

  function actualVersion() {
    // Conditional compilation exists only in Internet Explorer 10 and older.
    var version = null;
    /*@cc_on
      if (@_jscript_version >= 10) version = 10;
      else if (@_jscript_version >= 9) version = 9;
      else if (@_jscript_version >= 5.8) version = 8;
      else version = 7;
    @*/
    if (version === null && window.navigator.msMaxTouchPoints !== undefined &&
        document.documentMode >= 11) {
      version = 11;
    }
    return version;
  }

  var emulated = engineVersion();
  var actual = actualVersion();
  if (emulated === null || actual === null) {
    return;
  }
  if (emulated !== actual && window.console && window.console.warn) {
    window.console.warn('WARNING: this page is shown in an emulation mode of Internet Explorer ' +
      emulated + ' while the browser is version ' + actual + '. Layout and behaviour may ' +
      'differ from the real version. Test old versions with the real browser.');
  }
})();
