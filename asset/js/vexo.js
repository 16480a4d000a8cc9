// Client script of the file browser: listing, sorting, login state, QR dialog and every action.
// The current directory lives in the location hash and is read afresh from it; the script only
// remembers which directory its table shows.

var MAX_UPLOAD_SIZE = 1000000000000;

// Upload requests sent since the page was loaded or since the last cancel.
var uploading_xhrs = [];

// Directories sort before files: these dots sort before digits and letters.
var DIR_SORT_PREFIX = '................';

var LOADING_RING =
    '<svg xmlns="http://www.w3.org/2000/svg" height="160" width="160" viewBox="0 0 100 100">' +
    '<circle cx="50" cy="50" r="30" fill="none" stroke="#bbb" stroke-width="6" stroke-linecap="round"' +
    ' stroke-dasharray="140 50">' +
    '<animateTransform attributeName="transform" type="rotate" from="0 50 50" to="360 50 50"' +
    ' dur="2s" repeatCount="indefinite"/></circle></svg>';

// What the listing on screen said about the current directory; uploads are only offered where it
// allowed writing. Empty until a listing succeeded, and again after one failed.
var shownListing = {hash: null, mask: ''};
// Only the answer to the latest listing request is drawn: an older one arriving late would show
// another directory than the hash names.
var listingSerial = 0;
// Set once the running batch of uploads has listed the directory after its last upload ended.
var batchListed = true;
// The upload dialog is fading out; a batch that begins meanwhile opens it again once it has closed.
var progressClosing = false;
var reopenProgress = false;
// Counts the batches, each of which opens the upload dialog afresh.
var progressBatch = 0;

// The page's navigation matches path endings with a pattern, not a literal suffix.
String.prototype.endsWith = function(suffix) {
  return new RegExp(suffix + '$').test(this);
};

function currentHash() { return window.location.hash.substring(1); }

var HTML_ESCAPES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

// Text made safe for element content and quoted attribute values.
function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, function(c) { return HTML_ESCAPES[c]; });
}

// ---- Requests and notices ----

// Every request of the page except uploads goes through here.
function request(method, url, data, async, dataType) {
  var settings = {
    url: url,
    type: method,
    async: async,
    processData: false,
    contentType: false,
    headers: {'cache-control': 'no-cache'},
  };
  if (data !== null && data !== undefined) settings.data = data;
  if (dataType) settings.dataType = dataType;
  return $.ajax(settings);
}

function formData(pairs) {
  var fd = new FormData();
  for (var i = 0; i < pairs.length; i++) fd.append(pairs[i][0], pairs[i][1]);
  return fd;
}

// A dark, red notice that closes by itself.
function notice(content, closeAfterMs, buttonText, title) {
  return $.alert({
    title: title === undefined ? '' : title,
    content: content,
    type: 'red',
    theme: 'dark',
    autoClose: 'close|' + closeAfterMs,
    buttons: {close: {text: buttonText || '关闭'}},
  });
}

function confirmDanger(content, onConfirm) {
  return $.confirm({
    title: '确认',
    content: content,
    type: 'red',
    theme: 'dark',
    escapeKey: 'cancel',
    buttons: {
      confirm: {text: '确认', btnClass: 'btn-red', action: onConfirm},
      cancel: {text: '取消'},
    },
  });
}

function emptyAlert() {
  $.alert({title: '', content: '不能为空！', type: 'red', buttons: {close: {text: '关闭'}}});
}

function tokenInvalideTooltip() { notice('登陆状态已过期，请重新登陆', 3000, '知道了'); }

// Delete, new directory and new text share this. The table is listed again whatever failed: the
// failure may come from a change that someone else made.
function actionFailed(xhr) {
  if (xhr.status === 401) {
    loginStatusHandler(false);
    tokenInvalideTooltip();
  } else {
    notice('操作失败，请联系管理员', 3000);
  }
  list();
}

// ---- Login state ----

function userLabel() { return $('#userBtn .user-label').text(); }

function showUser(name) {
  $('#userBtn')
      .empty()
      .append(
          $('<span class="glyphicon glyphicon-user"></span>').css('color', 'ForestGreen'), ' ',
          $('<span class="user-label"></span>').text(name));
}

function loginStatusHandler(loggedIn) {
  if (loggedIn) return;
  $('#userBtn')
      .empty()
      .append(
          '<span class="glyphicon glyphicon-user"></span>', ' ',
          '<span class="user-label">登陆</span>');
}

// ---- Listing ----

function formatFileSize(bytes, decimals) {
  if (!(bytes > 0)) return '';
  var units = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  var index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), units.length - 1);
  return parseFloat((bytes / Math.pow(1024, index)).toFixed(decimals)) + ' ' + units[index];
}

function renderBreadcrumbs(hash) {
  var path;
  try {
    path = decodeURIComponent(hash);
  } catch (e) {
    path = hash;  // a hand-typed hash may hold a bare "%"
  }
  var items = [];
  if (path === '') {
    items.push($('<li class="active"></li>').text('根目录'));
    return items;
  }
  items.push($('<li></li>').append($('<a href="#"></a>').text('根目录')));
  var parts = path.split('/');
  var trail = [];
  for (var i = 0; i < parts.length; i++) {
    if (parts[i] === '') continue;
    trail.push(encodeURIComponent(parts[i]));
    if (i === parts.length - 1) {
      items.push($('<li class="active"></li>').text(parts[i]));
    } else {
      items.push(
          $('<li></li>').append($('<a></a>').attr('href', '#' + trail.join('/')).text(parts[i])));
    }
  }
  return items;
}

// The data-sort texts of the name, size and modification cells.
function sortTexts(entry) {
  return entry.dir ?
      [DIR_SORT_PREFIX + entry.name, '-1', DIR_SORT_PREFIX + entry.modified] :
      [entry.name, String(entry.size), entry.modified];
}

function actionHtml(tag, icon, tip, attributes) {
  var html = '<' + tag + ' class="btn btn-default btn-xs' +
      (attributes['class'] ? ' ' + attributes['class'] : '') +
      '" data-tip="tooltip" title="' + tip + '"';
  for (var name in attributes) {
    if (name !== 'class') html += ' ' + name + '="' + escapeHtml(attributes[name]) + '"';
  }
  return html + '><span class="glyphicon ' + icon + '"></span></' + tag + '>';
}

// One table row as HTML, every value escaped. `hash` is the directory the listing was made for.
function fileRowHtml(entry, hash, texts) {
  var name = escapeHtml(entry.name);
  var entryPath = hash + '/' + encodeURIComponent(entry.name);
  var fileLink = '/shared/' + entryPath;
  var mask = entry.mask || '';
  var guestMask = entry.guestMask || '';
  var size = formatFileSize(entry.size, 2);
  var modified = escapeHtml(entry.modified);
  texts = texts || sortTexts(entry);

  var link = entry.dir ? '<a href="/#' + escapeHtml(entryPath) + '">' + name + '</a>' :
                         '<a href="' + escapeHtml(fileLink) + '" target="_blank">' + name + '</a>';
  var actions = '';
  if (entry.dir) {
    // The parent travels in the link: the "dir" cookie is overwritten by any later listing.
    actions += actionHtml('a', 'glyphicon-compressed', '打包下载', {
      href: '/downloaddir/' + encodeURIComponent(entry.name) + '.zip?dir=' + hash,
      target: '_blank',
    });
  } else {
    actions += actionHtml(
        'a', 'glyphicon-download-alt', '下载', {href: fileLink, target: '_blank', download: ''});
    if (guestMask.indexOf('R') >= 0) {
      actions += actionHtml('button', 'glyphicon-qrcode', '扫码下载', {
        type: 'button',
        'data-toggle': 'modal',
        'data-target': '#qrModal',
        'data-url': window.location.protocol + '//' + window.location.host + fileLink,
        'data-name': entry.name,
      });
    }
  }
  if (mask.indexOf('W') >= 0) {
    actions += actionHtml('button', 'glyphicon-trash', '删除', {
      'class': 'delete',
      type: 'button',
      'data-path': entryPath,
      'data-name': entry.name,
      'data-dir': entry.dir ? '1' : '',
    });
  }

  return '<tr><td class="fileitem" data-sort="' + escapeHtml(texts[0]) + '">' +
      '<span class="glyphicon fileicon ' +
      (entry.dir ? 'glyphicon-folder-close" style="color: #EA3"' :
                   'glyphicon-file" style="color: #888"') +
      '></span><span class="entry-name">' + link +
      // Narrow screens drop the modification column and show the time under the name.
      '<span class="entry-meta">' + modified + '</span></span></td>' +
      '<td class="fileitem" data-sort="' + escapeHtml(texts[1]) + '">' + size + '</td>' +
      '<td class="fileitem" data-sort="' + escapeHtml(texts[2]) + '">' + modified + '</td>' +
      '<td class="fileitem actions">' + actions + '</td></tr>';
}

function renderFileRow(entry, hash) {
  return $(fileRowHtml(entry, hash === undefined ? currentHash() : hash));
}

// A row spanning the table that says why it holds no entries.
function messageRowHtml(text) {
  return '<tr class="message-row"><td colspan="4">' + escapeHtml(text) + '</td></tr>';
}

function showLoading($body) {
  var $row =
      $('<tr class="loading-row"></tr>').append($('<td colspan="4"></td>').html(LOADING_RING));
  $body.stop(true, true).show().empty().append($row);
  $row.hide().fadeIn();
}

function setCreationButtons(mask) {
  $('#uploadBtn, #createdirBtn, #createTextBtn').toggle(mask.indexOf('W') >= 0);
}

// Draws a listing answer in one pass: the rows are put in the table's order first and then
// written as one HTML text.
function drawListing(data, hash) {
  var $body = $('#filelist');
  $body.stop(true, true).hide().empty();
  $('#breadcrumb').empty().append(renderBreadcrumbs(hash));
  var files = data.files || [];
  var mask = data.currentMask || '';
  shownListing = {hash: hash, mask: mask};
  setCreationButtons(mask);

  var rows = new Array(files.length);
  for (var i = 0; i < files.length; i++) {
    var texts = sortTexts(files[i]);
    rows[i] = {entry: files[i], texts: texts, keys: texts.map(parseSortKey)};
  }
  var order = $('#table').tablesortorder();
  if (order) {
    sortRows(rows, order.index, order.descending);
    $('#table').settablesortmarkers();
  }
  var html = new Array(rows.length);
  for (var j = 0; j < rows.length; j++) html[j] = fileRowHtml(rows[j].entry, hash, rows[j].texts);
  if (rows.length === 0) {
    html.push(messageRowHtml(mask === '' ? '没有查看此目录的权限' : '此目录为空'));
  }
  $body[0].innerHTML = html.join('');
  $body.fadeIn('slow');
}

function listingFailureText(status) {
  if (status === 400) return '目录不存在或无法打开';
  if (status === 0) return '无法连接服务器，请稍后刷新';
  return '目录加载失败（' + status + '）';
}

function list() {
  // The contact and donation pages share the frame, which lists on every hash change: they have
  // no file table, and a listing would only move the "dir" cookie.
  if (!document.getElementById('filelist')) return;
  var hash = currentHash();
  var serial = ++listingSerial;
  var $body = $('#filelist');
  $('body > .tooltip').remove();  // a tooltip of a row that is about to go
  showLoading($body);
  $.ajaxSetup({cache: false});
  request('GET', 'do?dowhat=list&filepath=' + hash, null, true, 'json')
      .done(function(data) {
        if (serial === listingSerial) drawListing(data, hash);
      })
      .fail(function(xhr) {
        if (serial !== listingSerial) return;
        // Not fadeOut(0): it ends a frame later and would hide the message.
        $body.stop(true, true).empty().show();
        $('#breadcrumb').empty().append(renderBreadcrumbs(hash));
        // Nothing here may be changed until a listing says so.
        shownListing = {hash: null, mask: ''};
        setCreationButtons('');
        if (xhr.status === 401) {
          loginStatusHandler(false);
          tokenInvalideTooltip();
          list();
          return;
        }
        $body.html(messageRowHtml(listingFailureText(xhr.status)));
      });
}

// ---- Sorting ----

// One comparison for every column: directory keys (the dot prefix) before the others; then keys
// that read as whole numbers, by value, before all other text; then text in code-unit order.
function parseSortKey(text) {
  text = text === undefined || text === null ? '' : String(text);
  var dir = text.lastIndexOf(DIR_SORT_PREFIX, 0) === 0;
  var rest = dir ? text.substring(DIR_SORT_PREFIX.length) : text;
  var n = parseInt(rest, 10);
  return {dir: dir, num: !isNaN(n) && n == rest ? n : null, text: rest};
}

function compareKeys(a, b) {
  if (a.dir !== b.dir) return a.dir ? -1 : 1;
  if (a.num !== null && b.num !== null) {
    if (a.num !== b.num) return a.num < b.num ? -1 : 1;
  } else if (a.num !== null || b.num !== null) {
    return a.num !== null ? -1 : 1;
  }
  return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
}

// Rows carry `keys`, the parsed keys by column. Equal keys fall back to the name, so the order is
// total and descending is exactly ascending reversed.
function sortRows(rows, index, descending) {
  rows.sort(function(x, y) {
    return compareKeys(x.keys[index], y.keys[index]) || compareKeys(x.keys[0], y.keys[0]);
  });
  if (descending) rows.reverse();
}

function cellKey(row, index) {
  var cell = row.cells[index];
  return parseSortKey(cell ? cell.getAttribute('data-sort') : '');
}

$.fn.tablesorter = function() {
  return this.each(function() {
    var $table = $(this);
    $table.find('thead th').each(function(index) {
      if (index === 3) return;  // the actions column has nothing to sort by
      $(this).on('click', function() { $table.tablesortby(index, $(this).hasClass('sort_asc')); });
    });
  });
};

$.fn.tablesortby = function(index, descending) {
  return this.each(function() {
    var $table = $(this);
    var body = $table.find('tbody')[0];
    var rows = [];
    for (var i = 0; i < body.rows.length; i++) {
      var row = body.rows[i];
      var keys = [cellKey(row, 0)];
      keys[index] = cellKey(row, index);
      rows.push({row: row, keys: keys});
    }
    sortRows(rows, index, descending);
    var ordered = document.createDocumentFragment();
    for (var j = 0; j < rows.length; j++) ordered.appendChild(rows[j].row);
    body.appendChild(ordered);
    var $heads = $table.find('thead th');
    $heads.removeClass('sort_asc sort_desc');
    $heads.eq(index).addClass(descending ? 'sort_desc' : 'sort_asc');
    $table.settablesortmarkers();
  });
};

// The marked column and its direction, or null.
$.fn.tablesortorder = function() {
  var $heads = this.first().find('thead th');
  var $marked = $heads.filter('.sort_asc, .sort_desc').first();
  if (!$marked.length) return null;
  return {index: $heads.index($marked), descending: $marked.hasClass('sort_desc')};
};

$.fn.retablesort = function() {
  return this.each(function() {
    var order = $(this).tablesortorder();
    if (order) $(this).tablesortby(order.index, order.descending);
  });
};

$.fn.settablesortmarkers = function() {
  return this.each(function() {
    var $heads = $(this).find('thead th');
    $heads.find('.sortmarker').remove();
    $heads.filter('.sort_asc')
        .append('<span class="sortmarker glyphicon glyphicon-chevron-up"></span>');
    $heads.filter('.sort_desc')
        .append('<span class="sortmarker glyphicon glyphicon-chevron-down"></span>');
  });
};

// ---- QR dialog ----

// A page opened through a loopback address gives addresses that only this machine can reach.
function isLoopbackHost(hostname) {
  var host = hostname.toLowerCase().replace(/^\[|\]$/g, '');
  return host === 'localhost' || /\.localhost$/.test(host) || /^127\.\d+\.\d+\.\d+$/.test(host) ||
      host === '::1' || host === '0:0:0:0:0:0:0:1';
}

// ---- Upload ----

function fileHeading(icon, file) {
  return $('<h5></h5>')
      .append(
          $('<span class="glyphicon"></span>').addClass(icon), ' ',
          document.createTextNode(file.name + ' (' + formatFileSize(file.size, 2) + ')'));
}

function renderFileUploadRow(file, folder) {
  return $('<div class="upload-row uploading"></div>')
      .attr('data-folder', folder)
      .append(
          fileHeading('glyphicon-upload', file),
          $('<div class="progress"></div>')
              .append(
                  '<div class="progress-bar progress-bar-striped active" role="progressbar" style="width: 0%">0%</div>'));
}

function renderErrorRow(file, message) {
  return $('<div class="upload-row error"></div>')
      .append(
          fileHeading('glyphicon-remove-circle', file),
          $('<div class="progress"></div>')
              .append(
                  $('<div class="progress-bar progress-bar-danger" role="progressbar" style="width: 100%"></div>')
                      .text(message)));
}

function renderFileSizeErrorRow(file, folder) {
  return renderErrorRow(file, '超出最大文件大小限制： ' + formatFileSize(MAX_UPLOAD_SIZE, 2))
      .attr('data-folder', folder);
}

function progressRows() { return $('#progressModal .modal-body'); }

function setAbortLabel(text) { $('#progressModal .abort .abort-label').text(text); }

function uploadsRunning() { return progressRows().find('.uploading').length > 0; }

function closeLabelIfIdle() {
  if (!uploadsRunning()) setAbortLabel('关闭');
}

// Why the server did not store a file, from the status of its answer (0: no answer at all).
function uploadFailureText(status) {
  var reasons = {
    0: '网络错误',
    400: '文件已存在或文件名无效',
    401: '登陆状态已过期',
    403: '没有写入权限',
    500: '服务器无法保存（目录可能已不存在）',
  };
  return '上传失败：' + (reasons[status] || '服务器返回 ' + status);
}

// A row whose upload was refused or broke off: stopped, red, with the reason.
function markUploadFailed($row, status) {
  $row.removeClass('uploading').addClass('error failed');
  $row.find('h5 .glyphicon').removeClass('glyphicon-upload').addClass('glyphicon-remove-circle');
  $row.find('.progress-bar')
      .removeClass('progress-bar-striped active progress-bar-success')
      .addClass('progress-bar-danger')
      .css('width', '100%')
      .text(uploadFailureText(status));
}

function sendUpload(file, folder, $row) {
  var $bar = $row.find('.progress-bar');
  var xhr = new XMLHttpRequest();
  xhr.upload.onprogress = function(e) {
    if (!e.lengthComputable) return;
    var percent = Math.floor((e.loaded / e.total) * 100) + '%';
    $bar.css('width', percent).text(percent);
  };
  // Runs once however the request ends: answered, failed on the network, or cancelled.
  xhr.onloadend = function() {
    var stored = !xhr.vexoCancelled && xhr.status === 201;
    if (stored) {
      $row.removeClass('uploading');
      $bar.removeClass('progress-bar-striped active')
          .addClass('progress-bar-success')
          .css('width', '100%')
          .text('上传成功');
    } else if (!xhr.vexoCancelled) {
      markUploadFailed($row, xhr.status);
      if (xhr.status === 401) loginStatusHandler(false);
    }
    var idle = !uploadsRunning();
    if (stored) {
      if (idle && progressRows().find('.error').length === 0) {
        var batch = progressBatch;
        setTimeout(function() {
          // Not a later batch's dialog, nor one with rows that came since.
          if (batch === progressBatch && !uploadsRunning() &&
              progressRows().find('.error').length === 0) {
            $('#progressModal').modal('hide');
          }
        }, 1800);
      }
      list();
    } else if (idle && !batchListed) {
      list();  // the batch ended with a refusal: show what the directory really holds
    }
    if (idle) {
      batchListed = true;
      setAbortLabel('关闭');
    }
  };
  xhr.open('POST', '/upload', true);
  xhr.send(formData([['file', file], ['folder', folder]]));
  return xhr;
}

function uploadFile(file) {
  var folder = currentHash();
  var $rows = progressRows();
  if (file.size > MAX_UPLOAD_SIZE) {
    $rows.append(renderFileSizeErrorRow(file, folder));
    return 'error';
  }
  var outcome = '';
  request('GET', 'exist?file=' + folder + '/' + encodeURIComponent(file.name), null, false)
      .done(function() { outcome = 'exist'; })
      .fail(function(xhr) { outcome = xhr.status === 401 ? '401' : ''; });
  if (outcome === 'exist') {
    $rows.append(renderErrorRow(file, '文件已存在！'));
    closeLabelIfIdle();
    return 'exist';
  }
  if (outcome === '401') return '401';
  var $row = renderFileUploadRow(file, folder);
  $rows.append($row);
  setAbortLabel('取消');  // an earlier refusal in this batch may have set "关闭"
  batchListed = false;
  uploading_xhrs.push(sendUpload(file, folder, $row));
  return '';
}

function openProgress(redCancel) {
  var $button = $('<button type="button" class="btn abort"></button>')
                    .addClass(redCancel ? 'btn-danger' : 'btn-default')
                    .append(
                        '<span class="glyphicon glyphicon-remove"></span>', ' ',
                        '<span class="abort-label">取消</span>');
  var $modal = $('#progressModal');
  progressBatch += 1;
  $modal.find('.modal-footer').remove();
  progressRows().empty();
  $modal.find('.modal-content').append($('<div class="modal-footer"></div>').append($button));
  if (progressClosing) {
    reopenProgress = true;  // the last batch's dialog is still fading out
  } else {
    $modal.modal('show');
  }
}

// Stops every running upload; its row turns red with "已取消".
function cancelUploads() {
  var running = uploading_xhrs;
  uploading_xhrs = [];
  progressRows()
      .find('.uploading')
      .removeClass('uploading')
      .find('.progress-bar')
      .removeClass('progress-bar-striped active progress-bar-success')
      .addClass('progress-bar-danger')
      .css('width', '100%')
      .text('已取消');
  for (var i = 0; i < running.length; i++) {
    running[i].vexoCancelled = true;
    running[i].abort();
  }
  setAbortLabel('关闭');
}

function uploadAll(files) {
  for (var i = 0; i < files.length; i++) {
    if (uploadFile(files[i]) === '401') {
      cancelUploads();  // they would be refused too, and unseen once the dialog is gone
      reopenProgress = false;
      $('#progressModal').modal('hide');
      tokenInvalideTooltip();
      list();
      loginStatusHandler(false);
      return;
    }
  }
}

// Whether the listing on screen is of the current directory and allows writing there.
function mayUploadHere() {
  return shownListing.hash === currentHash() && shownListing.mask.indexOf('W') >= 0;
}

// Starts a batch of files, or says why it cannot.
function startUploads(files, redCancel) {
  $('#uploadModal').modal('hide');
  if (!mayUploadHere()) {
    notice('你没有在当前目录上传文件的权限', 3000);
    return;
  }
  openProgress(redCancel);
  uploadAll(files);
}

function resetDropTarget() {
  $('#file_drop_target').removeClass('drag_over').parent().css('background', 'transparent');
}

// ---- Start-up ----

(function() {
var user = getCookie('user');
if (user) showUser(user);

if (typeof Clipboard !== 'undefined') {
  var clipboard = new Clipboard('#btnCopyDlLink', {
    container: document.getElementById('qrModal'),
  });
  var copiedTimer = null;
  clipboard.on('success', function(e) {
    e.clearSelection();
    clearTimeout(copiedTimer);
    $('#qrCopied').stop(true, true).show();
    copiedTimer = setTimeout(function() { $('#qrCopied').fadeOut(); }, 2000);
  });
  clipboard.on('error', function() { notice('复制失败，请联系管理员', 2000); });
  if (!Clipboard.isSupported()) $('#btnCopyDlLink').hide();
}

$('#qrModal').on('show.bs.modal', function(e) {
  var $button = $(e.relatedTarget);
  var address = $button.attr('data-url') || '';
  if (qrcode && typeof qrcode.makeCode === 'function') {
    qrcode.clear();
    qrcode.makeCode(address);
  }
  $('#btnCopyDlLink').attr('data-clipboard-text', address);
  $('#qrName').text($button.attr('data-name') || '');
  $('#qrAddress').text(address);
  $('#qrCopied').stop(true, true).hide();
  $('#qrLoopback').toggle(isLoopbackHost(window.location.hostname));
});

// Shown while the pointer rests on the button only: a clicked button keeps the focus, and a
// tooltip held by it would lie over the button of the row above.
$('body').tooltip({selector: '[data-tip="tooltip"]', container: 'body', trigger: 'hover'});

// Bootstrap drops "modal-open" when one dialog hides while another opens.
$(document).on('hidden.bs.modal', '.modal', function() {
  if ($('.modal.in').length) $('body').addClass('modal-open');
});

$(document).on('click', '.delete', function() {
  var $button = $(this);
  var path = $button.attr('data-path');
  var isDir = $button.attr('data-dir') === '1';
  var target = '<div class="delete-target"><span class="glyphicon ' +
      (isDir ? 'glyphicon-folder-close' : 'glyphicon-file') + '"></span>' +
      (isDir ? '目录' : '文件') + '：<b>' + escapeHtml($button.attr('data-name') || '') + '</b>' +
      (isDir ? '<div class="delete-note">目录中的所有内容都将一并删除</div>' : '') + '</div>';
  confirmDanger('确定删除该文件/目录?' + target, function() {
    request('DELETE', '/do', formData([['dowhat', 'delete'], ['filepath', path]]), true)
        .done(function() { list(); })
        .fail(actionFailed);
  });
});

$('#createdirBtn').on('click', function() {
  $.confirm({
    title: '新建目录',
    content: '<form><div class="form-group">' +
        '<input type="text" class="form-control new-name" placeholder="输入目录名称">' +
        '</div></form>',
    buttons: {
      create: {
        text: '创建',
        btnClass: 'btn-blue',
        action: function() {
          var name = this.$content.find('.new-name').val();
          if (!name) {
            emptyAlert();
            return false;
          }
          var path = currentHash() + '/' + encodeURIComponent(name);
          var created = false;
          request('POST', '/do', formData([['dowhat', 'create_dir'], ['filepath', path]]), false)
              .done(function() {
                created = true;
                list();
              })
              .fail(actionFailed);
          return created;  // a failure keeps the dialog and the typed name
        },
      },
      cancel: {text: '取消'},
    },
    escapeKey: 'cancel',
    onContentReady: function() {
      var dialog = this;
      // Enter in the one-line field submits its form: take it as "创建".
      this.$content.find('form').on('submit', function(e) {
        e.preventDefault();
        dialog.$$create.trigger('click');
      });
      this.$content.find('.new-name').focus();
    },
  });
});

$('#createTextBtn').on('click', function() {
  $.confirm({
    title: '新建文本',
    content: '<form onsubmit="return false"><div class="form-group">' +
        '<textarea class="form-control new-text" rows="6"></textarea>' +
        '</div></form>',
    buttons: {
      create: {
        text: '创建',
        btnClass: 'btn-blue',
        action: function() {
          var text = this.$content.find('.new-text').val();
          if (!text) {
            emptyAlert();
            return false;
          }
          var created = false;
          request(
              'POST', '/newtext', formData([['text', text], ['filepath', currentHash()]]), false)
              .done(function() {
                created = true;
                list();
              })
              .fail(function(xhr) {
                if (xhr.status === 413) notice('文本太大', 3000);
                else actionFailed(xhr);
              });
          return created;  // a failure keeps the dialog and the typed text
        },
      },
      cancel: {text: '取消'},
    },
    escapeKey: 'cancel',
    onContentReady: function() { this.$content.find('.new-text').focus(); },
  });
});

$('#userBtn').on('click', function() {
  if (userLabel() === '登陆') {
    $('#loginModal').modal('toggle');
    return;
  }
  confirmDanger('确定退出登陆?', function() {
    request('DELETE', '/session', null, false)
        .done(function() {
          window.localStorage.clear();
          loginStatusHandler(false);
          list();
        })
        .fail(function() { notice('退出登陆失败', 2000); });
  });
});

$('#btnLogin').on('click', function() {
  var user = $('#userInput').val();
  var pwd = $('#pwdInput').val();
  if (!user || !pwd) {
    notice('用户和密码不能为空！', 1200, '关闭', ' ');
    return;
  }
  request('POST', '/session', formData([['user', user], ['pwd', pwd]]), false)
      .done(function() {
        showUser(user);
        $('#loginModal').modal('hide');
        list();
      })
      .fail(function(xhr) {
        if (xhr.status === 401) {
          loginStatusHandler(false);
        } else {
          notice('用户或密码错误，请重新输入', 2000);
        }
      });
});

$('#pwdInput').on('keydown', function(e) {
  if (e.key === 'Enter') $('#btnLogin').click();
});

$('#uploadModal').on('shown.bs.modal', resetDropTarget);

$(window).on('dragover', function(e) {
  e.preventDefault();
  $('#uploadModal').modal('show');
});
$(window).on('drop', function(e) {
  e.preventDefault();
  $('#uploadModal').modal('hide');
});

$('#file_drop_target')
    .on('dragover',
        function(e) {
          e.preventDefault();
          $(this).addClass('drag_over').parent().css('background', '#269ABC');
        })
    .on('dragleave', resetDropTarget)
    .on('drop', function(e) {
      e.preventDefault();
      e.stopPropagation();
      var files = e.originalEvent.dataTransfer ? e.originalEvent.dataTransfer.files : [];
      startUploads(files, true);
      resetDropTarget();
    });

$('#fileChooser').on('change', function() {
  var files = this.files;
  if (files && files.length > 0) startUploads(files, false);
  $(this).val('');
});

// Uploads never go on unseen: closing the dialog while some run asks first, and cancels them.
$('#progressModal').on('hide.bs.modal', function(e) {
  // Bootstrap announces a hide also for a dialog that is not shown, and then does nothing.
  var modal = $(this).data('bs.modal');
  if (!modal || !modal.isShown) return;
  if (!uploadsRunning()) {
    progressClosing = true;
    return;
  }
  e.preventDefault();
  confirmDanger('还有文件正在上传，关闭窗口将取消这些上传。', function() {
    cancelUploads();
    $('#progressModal').modal('hide');
  });
});

$('#progressModal').on('hidden.bs.modal', function() {
  progressClosing = false;
  if (reopenProgress) {
    // A new batch started while the last one's dialog faded out: it keeps its rows.
    reopenProgress = false;
    $(this).modal('show');
    return;
  }
  $(this).find('.modal-footer').remove();
  progressRows().empty();
});

$(document).on('click', '.abort', function() {
  if ($(this).find('.abort-label').text() === '关闭') {
    $('#progressModal').modal('hide');
    return;
  }
  cancelUploads();
});
})();

// The address file managers mount (WebDAV): this page's own origin with /dav/.
$(function() {
  $('#davAddress').text(window.location.protocol + '//' + window.location.host + '/dav/');
});
