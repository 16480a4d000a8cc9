/*
 * Internet Explorer 10 Mobile reports the device width wrongly for the CSS viewport rule:
 * there, pin the viewport to the real width with an extra style rule.
 */
(function () {
  'use strict';

  if (navigator.userAgent.match(/IEMobile\/10\.0/)) {
    var style = document.createElement('style');
    style.appendChild(document.createTextNode('@-ms-viewport{width:auto!important}'));
    document.head.appendChild(style);
  }
})();
