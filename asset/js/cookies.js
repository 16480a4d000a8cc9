// Cookie helpers. The server writes the "user" cookie; the page only reads it.

function getCookie(name) {
  var found = document.cookie.match(new RegExp('(^| )' + name + '=([^;]*)(;|$)'));
  if (found == null) return null;
  // The server writes UTF-8 percent-escapes ("user"); values written by setCookie use escape().
  try {
    return decodeURIComponent(found[2]);
  } catch (e) {
    return unescape(found[2]);
  }
}

function setCookie(name, value) {
  var days = 100;
  var expires = new Date();
  expires.setTime(expires.getTime() + days * 24 * 60 * 60 * 1000);
  document.cookie = name + '=' + escape(value) + ';expires=' + expires.toUTCString();
}

function delCookie(name) {
  var expires = new Date();
  expires.setTime(expires.getTime() - 1);
  var value = getCookie(name);
  if (value != null) {
    document.cookie = name + '=' + escape(value) + ';expires=' + expires.toUTCString();
  }
}
