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

// Labels that carry state. The user button reads exactly LOGIN_LABEL while nobody is logged in
// (any other label is the account's name); the upload dialog's button reads CANCEL_LABEL while
// uploads run and CLOSE_LABEL once none does. CLOSE_LABEL is also every notice's button.
var LOGIN_LABEL = '登陆';
var CANCEL_LABEL = '取消';
var CLOSE_LABEL = '关闭';

// Elements of the file browser that the script finds again and again. The page never replaces
// them; on the pages without a file browser these sets are empty.
var $table = $('#table');
var $filelist = $('#filelist');
var $breadcrumb = $('#breadcrumb');
var $userBtn = $('#userBtn');
var $creationButtons = $('#uploadBtn, #createdirBtn, #createTextBtn');
var $uploadModal = $('#uploadModal');
var $progressModal = $('#progressModal');
var $progressRows = $progressModal.find('.modal-body');
var $dropTarget = $('#file_drop_target');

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
    buttons: {close: {text: buttonText || CLOSE_LABEL}},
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
  $.alert({title: '', content: '不能为空！', type: 'red', buttons: {close: {text: CLOSE_LABEL}}});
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

function userLabel() { return $userBtn.find('.user-label').text(); }

function showUser(name) {
  $userBtn.empty().append(
      $('<span class="glyphicon glyphicon-user"></span>').css('color', 'ForestGreen'), ' ',
      $('<span class="user-label"></span>').text(name));
}

function loginStatusHandler(loggedIn) {
  if (loggedIn) return;
  $userBtn.empty().append(
      '<span class="glyphicon glyphicon-user"></span>', ' ',
      $('<span class="user-label"></span>').text(LOGIN_LABEL));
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

function actionHtml(tag, icon, tip, attributes) {
  var html = '<' + tag + ' class="btn btn-default btn-xs' +
      (attributes['class'] ? ' ' + attributes['class'] : '') +
      '" data-tip="tooltip" title="' + tip + '"';
  for (var name in attributes) {
    if (name !== 'class') html += ' ' + name + '="' + escapeHtml(attributes[name]) + '"';
  }
  return html + '><span class="glyphicon ' + icon + '"></span></' + tag + '>';
}

// The buttons of an entry: the ZIP link of a directory, or a file's download link and (where
// guests may read it) its QR button; then delete where the entry may be changed.
function actionsHtml(row) {
  var entry = row.entry;
  var actions = '';
  if (entry.dir) {
    // The parent travels in the link: the "dir" cookie is overwritten by any later listing.
    actions += actionHtml('a', 'glyphicon-compressed', '打包下载', {
      href: '/downloaddir/' + encodeURIComponent(entry.name) + '.zip?dir=' + row.hash,
      target: '_blank',
    });
  } else {
    actions += actionHtml(
        'a', 'glyphicon-download-alt', '下载', {href: row.fileLink, target: '_blank', download: ''});
    if ((entry.guestMask || '').indexOf('R') >= 0) {
      actions += actionHtml('button', 'glyphicon-qrcode', '扫码下载', {
        type: 'button',
        'data-toggle': 'modal',
        'data-target': '#qrModal',
        'data-url': window.location.protocol + '//' + window.location.host + row.fileLink,
        'data-name': entry.name,
      });
    }
  }
  if ((entry.mask || '').indexOf('W') >= 0) {
    actions += actionHtml('button', 'glyphicon-trash', '删除', {
      'class': 'delete',
      type: 'button',
      'data-path': row.entryPath,
      'data-name': entry.name,
      'data-dir': entry.dir ? '1' : '',
    });
  }
  return actions;
}

// The listing table's columns, left to right. Each has its header text (`title`), the content of
// its cell as HTML (`html`, given what `listingRow` derives from an entry), any class of the cell
// besides "fileitem" (`cellClass`), and the text its cells sort by (`sortKey`; a column without
// one cannot be sorted). The header, the rows, the sort keys, which header cells sort and the
// width of the rows that stand for none all come from this list; `id` names a column to code
// that draws rows its own way (bench/page_draw.mjs). The stylesheet places the size and time
// columns by position (2 and 3) for narrow screens.
var COLUMNS = [
  {
    id: 'name',
    title: '文件',
    // Directories first: their keys begin with dots, which sort before digits and letters.
    sortKey: function(entry) { return entry.dir ? DIR_SORT_PREFIX + entry.name : entry.name; },
    html: function(row) {
      var entry = row.entry;
      var link = entry.dir ? '<a href="/#' + escapeHtml(row.entryPath) + '">' :
                             '<a href="' + escapeHtml(row.fileLink) + '" target="_blank">';
      return '<span class="glyphicon fileicon ' +
          (entry.dir ? 'glyphicon-folder-close" style="color: #EA3"' :
                       'glyphicon-file" style="color: #888"') +
          '></span><span class="entry-name">' + link + escapeHtml(entry.name) + '</a>' +
          // Narrow screens drop the modification column and show the time under the name.
          '<span class="entry-meta">' + row.modified + '</span></span>';
    },
  },
  {
    id: 'size',
    title: '大小',
    sortKey: function(entry) { return entry.dir ? '-1' : String(entry.size); },
    html: function(row) { return formatFileSize(row.entry.size, 2); },
  },
  {
    id: 'modified',
    title: '修改时间',
    sortKey: function(entry) {
      return entry.dir ? DIR_SORT_PREFIX + entry.modified : entry.modified;
    },
    html: function(row) { return row.modified; },
  },
  {id: 'actions', title: '操作', cellClass: 'actions', html: actionsHtml},
];

// Rows whose keys in the sorted column are equal go by their keys in this column.
var NAME_COLUMN = 0;

// The data-sort texts of an entry's cells by column; null for a column that does not sort.
function sortTexts(entry) {
  var texts = new Array(COLUMNS.length);
  for (var i = 0; i < COLUMNS.length; i++) {
    texts[i] = COLUMNS[i].sortKey ? COLUMNS[i].sortKey(entry) : null;
  }
  return texts;
}

// What the cells of one entry share. `hash` is the directory the listing was made for.
function listingRow(entry, hash) {
  var entryPath = hash + '/' + encodeURIComponent(entry.name);
  return {
    entry: entry,
    hash: hash,
    entryPath: entryPath,
    fileLink: '/shared/' + entryPath,
    modified: escapeHtml(entry.modified),
  };
}

// One table row as HTML, every value escaped; `texts` are its sort texts when already known.
function fileRowHtml(entry, hash, texts) {
  var row = listingRow(entry, hash);
  texts = texts || sortTexts(entry);
  var html = '<tr>';
  for (var i = 0; i < COLUMNS.length; i++) {
    var column = COLUMNS[i];
    html += '<td class="fileitem' + (column.cellClass ? ' ' + column.cellClass : '') + '"' +
        (column.sortKey ? ' data-sort="' + escapeHtml(texts[i]) + '"' : '') + '>' +
        column.html(row) + '</td>';
  }
  return html + '</tr>';
}

function renderFileRow(entry, hash) {
  return $(fileRowHtml(entry, hash === undefined ? currentHash() : hash));
}

// The header cells, one per column.
function renderTableHead() {
  return COLUMNS.map(function(column) { return $('<th></th>').text(column.title); });
}

// A row spanning the table that says why it holds no entries.
function messageRowHtml(text) {
  return '<tr class="message-row"><td colspan="' + COLUMNS.length + '">' + escapeHtml(text) +
      '</td></tr>';
}

function showLoading() {
  var $row = $('<tr class="loading-row"></tr>')
                 .append($('<td></td>').attr('colspan', COLUMNS.length).html(LOADING_RING));
  $filelist.stop(true, true).show().empty().append($row);
  $row.hide().fadeIn();
}

function setCreationButtons(mask) { $creationButtons.toggle(mask.indexOf('W') >= 0); }

// Draws a listing answer in one pass: the rows are put in the table's order first and then
// written as one HTML text.
function drawListing(data, hash) {
  $filelist.stop(true, true).hide().empty();
  $breadcrumb.empty().append(renderBreadcrumbs(hash));
  var files = data.files || [];
  var mask = data.currentMask || '';
  shownListing = {hash: hash, mask: mask};
  setCreationButtons(mask);

  // Only the keys that the sort reads are parsed: the sorted column's and the name column's.
  var order = $table.tablesortorder();
  var rows = new Array(files.length);
  for (var i = 0; i < files.length; i++) {
    var texts = sortTexts(files[i]);
    var keys = [];
    if (order) {
      keys[NAME_COLUMN] = parseSortKey(texts[NAME_COLUMN]);
      keys[order.index] = parseSortKey(texts[order.index]);
    }
    rows[i] = {entry: files[i], texts: texts, keys: keys};
  }
  if (order) {
    sortRows(rows, order.index, order.descending);
    $table.settablesortmarkers();
  }
  var html = new Array(rows.length);
  for (var j = 0; j < rows.length; j++) html[j] = fileRowHtml(rows[j].entry, hash, rows[j].texts);
  if (rows.length === 0) {
    html.push(messageRowHtml(mask === '' ? '没有查看此目录的权限' : '此目录为空'));
  }
  $filelist[0].innerHTML = html.join('');
  $filelist.fadeIn('slow');
}

function listingFailureText(status) {
  if (status === 400) return '目录不存在或无法打开';
  if (status === 0) return '无法连接服务器，请稍后刷新';
  return '目录加载失败（' + status + '）';
}

function list() {
  // The contact and donation pages share the frame, which lists on every hash change: they have
  // no file table, and a listing would only move the "dir" cookie.
  if (!$filelist.length) return;
  var hash = currentHash();
  var serial = ++listingSerial;
  $('body > .tooltip').remove();  // a tooltip of a row that is about to go
  showLoading();
  $.ajaxSetup({cache: false});
  request('GET', 'do?dowhat=list&filepath=' + hash, null, true, 'json')
      .done(function(data) {
        if (serial === listingSerial) drawListing(data, hash);
      })
      .fail(function(xhr) {
        if (serial !== listingSerial) return;
        // Not fadeOut(0): it ends a frame later and would hide the message.
        $filelist.stop(true, true).empty().show();
        $breadcrumb.empty().append(renderBreadcrumbs(hash));
        // Nothing here may be changed until a listing says so.
        shownListing = {hash: null, mask: ''};
        setCreationButtons('');
        if (xhr.status === 401) {
          loginStatusHandler(false);
          tokenInvalideTooltip();
          list();
          return;
        }
        $filelist.html(messageRowHtml(listingFailureText(xhr.status)));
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

// Rows carry `keys`, the parsed keys by column. Equal keys fall back to the name column's, so the
// order is total and descending is exactly ascending reversed.
function sortRows(rows, index, descending) {
  rows.sort(function(x, y) {
    return compareKeys(x.keys[index], y.keys[index]) ||
        compareKeys(x.keys[NAME_COLUMN], y.keys[NAME_COLUMN]);
  });
  if (descending) rows.reverse();
}

function cellKey(row, index) {
  var cell = row.cells[index];
  return parseSortKey(cell ? cell.getAttribute('data-sort') : '');
}

$.fn.tablesorter = function() {
  return this.each(function() {
    var $this = $(this);
    $this.find('thead th').each(function(index) {
      if (!COLUMNS[index] || !COLUMNS[index].sortKey) return;  // nothing to sort by
      $(this).on('click', function() { $this.tablesortby(index, $(this).hasClass('sort_asc')); });
    });
  });
};

$.fn.tablesortby = function(index, descending) {
  return this.each(function() {
    var $this = $(this);
    var body = $this.find('tbody')[0];
    var rows = [];
    for (var i = 0; i < body.rows.length; i++) {
      var row = body.rows[i];
      var keys = [];
      keys[NAME_COLUMN] = cellKey(row, NAME_COLUMN);
      keys[index] = cellKey(row, index);
      rows.push({row: row, keys: keys});
    }
    sortRows(rows, index, descending);
    var ordered = document.createDocumentFragment();
    for (var j = 0; j < rows.length; j++) ordered.appendChild(rows[j].row);
    body.appendChild(ordered);
    var $heads = $this.find('thead th');
    $heads.removeClass('sort_asc sort_desc');
    $heads.eq(index).addClass(descending ? 'sort_desc' : 'sort_asc');
    $this.settablesortmarkers();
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

function setAbortLabel(text) { $progressModal.find('.abort .abort-label').text(text); }

function uploadsRunning() {
  return $progressRows.find('.uploading').length > 0 || folderBatchRunning();
}

function closeLabelIfIdle() {
  if (!uploadsRunning()) setAbortLabel(CLOSE_LABEL);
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
    uploadEnded($row, !xhr.vexoCancelled && xhr.status === 201, xhr.vexoCancelled, xhr.status);
  };
  xhr.open('POST', '/upload', true);
  xhr.send(formData([['file', file], ['folder', folder]]));
  return xhr;
}

// The row of an upload that has ended: stored, refused or broken off (`status` 0: no answer), or
// cancelled; the batch's dialog and listing follow.
function uploadEnded($row, stored, cancelled, status) {
  var $bar = $row.find('.progress-bar');
  if (stored) {
    $row.removeClass('uploading');
    $bar.removeClass('progress-bar-striped active')
        .addClass('progress-bar-success')
        .css('width', '100%')
        .text('上传成功');
  } else if (!cancelled) {
    markUploadFailed($row, status);
    if (status === 401) loginStatusHandler(false);
  }
  var idle = !uploadsRunning();
  if (stored) {
    if (idle && $progressRows.find('.error').length === 0) {
      var batch = progressBatch;
      setTimeout(function() {
        // Not a later batch's dialog, nor one with rows that came since.
        if (batch === progressBatch && !uploadsRunning() &&
            $progressRows.find('.error').length === 0) {
          $progressModal.modal('hide');
        }
      }, 1800);
    }
    list();
  } else if (idle && !batchListed) {
    list();  // the batch ended with a refusal: show what the directory really holds
  }
  if (idle) {
    batchListed = true;
    setAbortLabel(CLOSE_LABEL);
  }
}

function uploadFile(file) {
  var folder = currentHash();
  var $rows = $progressRows;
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
  setAbortLabel(CANCEL_LABEL);  // an earlier refusal in this batch may have set "关闭"
  batchListed = false;
  uploading_xhrs.push(
      usesResumable(file) ? sendResumable(file, folder, $row) : sendUpload(file, folder, $row));
  return '';
}

// ---- Resumable upload ----

// Files larger than this go through /resumable/ and survive a dropped connection; smaller ones
// take one request to /upload.
var RESUMABLE_FROM = 8 * 1024 * 1024;
// Waits before each try again of a broken resumable upload: at once, then backing off.
var RESUMABLE_RETRY_DELAYS = [0, 1000, 3000, 5000, 10000, 20000, 30000, 60000];

function resumableAvailable() { return !!(window.tus && window.tus.isSupported); }

function usesResumable(file) { return file.size > RESUMABLE_FROM && resumableAvailable(); }

// The location hash names a folder percent-encoded; the upload's metadata carries its text.
function plainFolder(hash) {
  try {
    return decodeURIComponent(hash);
  } catch (e) {
    return hash;
  }
}

function folderHash(folder) { return folder.split('/').map(encodeURIComponent).join('/'); }

// The status of the answer that failed a resumable upload; 0 when none came.
function resumableStatus(err) {
  return err && err.originalResponse ? err.originalResponse.getStatus() : 0;
}

// Uploads `file` through tus-js-client; what it returns stops it as an XMLHttpRequest's abort()
// would. The browser remembers the upload's address until it has finished, so that after a reload
// choosing the same file for the same folder goes on where it stopped.
function sendResumable(file, folder, $row) {
  var $bar = $row.find('.progress-bar');
  var handle = {vexoCancelled: false, ended: false};
  var end = function(stored, status) {
    if (handle.ended) return;
    handle.ended = true;
    uploadEnded($row, stored, handle.vexoCancelled, status);
  };
  var upload = new window.tus.Upload(file, {
    endpoint: window.location.origin + '/resumable/',
    metadata: {filename: file.name, folder: plainFolder(folder)},
    // One file chosen again for another folder is another upload.
    fingerprint: function(f) {
      return Promise.resolve(
          ['vexo', plainFolder(folder), f.name, f.type, f.size, f.lastModified].join('-'));
    },
    retryDelays: RESUMABLE_RETRY_DELAYS,
    removeFingerprintOnSuccess: true,
    onShouldRetry: function(err) {
      var status = resumableStatus(err);
      // Refusals stay refusals; a conflict is an earlier request of ours still holding it.
      var retry = status === 0 || status === 409 || status === 423 || status >= 500;
      if (retry) $bar.addClass('progress-bar-warning').text('正在重试');
      return retry;
    },
    onProgress: function(sent, total) {
      var percent = Math.floor((sent / total) * 100) + '%';
      $bar.removeClass('progress-bar-warning').css('width', percent).text(percent);
    },
    onSuccess: function() { end(true, 201); },
    onError: function(err) { end(false, resumableStatus(err)); },
  });
  // Cancelled: the server drops what it has received.
  handle.abort = function() {
    upload.abort(true).catch(function() {});
    end(false, 0);
  };
  upload.findPreviousUploads().then(function(previous) {
    if (handle.ended) return;
    if (previous.length > 0) upload.resumeFromPreviousUpload(previous[0]);
    upload.start();
  });
  return handle;
}

// After a reload, the uploads that did not finish are still known to the browser: offer to go
// on with them (the same file chosen again goes on where it stopped) or to drop them.
function offerUnfinishedUploads() {
  if (!$uploadModal.length || !resumableAvailable()) return;
  var storage = window.tus.defaultOptions.urlStorage;
  storage.findAllUploads().then(function(uploads) {
    uploads = uploads.filter(function(u) { return u.uploadUrl && u.metadata; });
    if (uploads.length === 0) return;
    var $names = $('<ul class="unfinished-uploads"></ul>');
    uploads.forEach(function(u) {
      $names.append($('<li></li>').text(
          (u.metadata.folder || '/') + ' → ' + u.metadata.filename + ' (' +
          formatFileSize(u.size, 2) + ')'));
    });
    $.confirm({
      title: '有未完成的上传',
      content: $('<div></div>').append($('<p></p>').text('再次选择同一文件即可从中断处继续上传：'), $names),
      type: 'blue',
      buttons: {
        resume: {
          text: '继续上传',
          btnClass: 'btn-blue',
          action: function() {
            window.location.hash = folderHash(uploads[0].metadata.folder || '');
            $uploadModal.modal('show');
          },
        },
        drop: {
          text: '放弃',
          action: function() {
            uploads.forEach(function(u) {
              window.tus.Upload.terminate(u.uploadUrl, {}).catch(function() {});
              storage.removeUpload(u.urlStorageKey);
            });
          },
        },
        later: {text: '稍后'},
      },
    });
  });
}

function openProgress(redCancel) {
  var $button = $('<button type="button" class="btn abort"></button>')
                    .addClass(redCancel ? 'btn-danger' : 'btn-default')
                    .append(
                        '<span class="glyphicon glyphicon-remove"></span>', ' ',
                        $('<span class="abort-label"></span>').text(CANCEL_LABEL));
  progressBatch += 1;
  $progressModal.find('.modal-footer').remove();
  $progressRows.empty();
  $progressModal.find('.modal-content')
      .append($('<div class="modal-footer"></div>').append($button));
  if (progressClosing) {
    reopenProgress = true;  // the last batch's dialog is still fading out
  } else {
    $progressModal.modal('show');
  }
}

// Stops every running upload; its row turns red with "已取消".
function cancelUploads() {
  cancelFolderBatch();
  var running = uploading_xhrs;
  uploading_xhrs = [];
  $progressRows.find('.uploading')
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
  setAbortLabel(CLOSE_LABEL);
}

function uploadAll(files) {
  for (var i = 0; i < files.length; i++) {
    if (uploadFile(files[i]) === '401') {
      cancelUploads();  // they would be refused too, and unseen once the dialog is gone
      reopenProgress = false;
      $progressModal.modal('hide');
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

// Opens the progress dialog for new uploads here; false, having said why, when a folder batch
// still runs or this directory takes no uploads.
function openUploadProgress(redCancel) {
  $uploadModal.modal('hide');
  if (folderBatchRunning()) {
    notice('已有文件夹正在上传，请等待完成或取消后再试', 3000);
    return false;
  }
  if (!mayUploadHere()) {
    notice('你没有在当前目录上传文件的权限', 3000);
    return false;
  }
  openProgress(redCancel);
  return true;
}

// Starts a batch of files, or says why it cannot.
function startUploads(files, redCancel) {
  if (!openUploadProgress(redCancel)) return;
  uploadAll(files);
}

function resetDropTarget() {
  $dropTarget.removeClass('drag_over').parent().css('background', 'transparent');
}

// ---- Folder upload ----

// A folder, dropped or chosen, goes up as one batch with its tree: every file through /upload
// (never replacing a name, like any other upload), its folders made through create_dir as the
// files need them, and folders without entries made on their own. A folder may hold thousands of
// files, so neither the server nor the page may get one request or one row per file at once: a
// few files go up at a time, and the dialog shows the counts, the files in flight and the
// failures, drawing only the failure rows scrolled into view.

var FOLDER_UPLOADS_AT_ONCE = 3;
// The longest name and relative path, in UTF-8 bytes, that the share's file system takes; the
// server refuses longer ones as well.
var MAX_NAME_BYTES = 255;
var MAX_PATH_BYTES = 4095;
// Sizes asked of the browser at once while a dropped folder is read.
var ENTRY_SIZES_AT_ONCE = 64;
// One row of the failure list, in pixels (the stylesheet gives the rows this height), and the rows
// it shows before it scrolls.
var FAILURE_ROW_HEIGHT = 26;
var FAILURE_ROWS_SHOWN = 10;
// Rows drawn beyond each end of the visible part, so that scrolling does not show gaps.
var FAILURE_ROWS_SPARE = 5;

// The folder batch in the progress dialog, or null.
var folderBatch = null;

// The length of `text` in UTF-8 bytes, or -1 when it holds a lone surrogate (a name that cannot be
// sent as it is).
function utf8Bytes(text) {
  var bytes = 0;
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      var d = text.charCodeAt(i + 1);
      if (!(d >= 0xDC00 && d <= 0xDFFF)) return -1;
      bytes += 4;
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return -1;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// Why one segment of a relative path cannot be a name in the share, or '' when it can.
function nameProblem(name) {
  if (name === '') return '路径中有空的名称';
  if (name === '.' || name === '..') return '名称不能是 . 或 ..';
  if (/[\u0000-\u001f\u007f]/.test(name)) return '名称含有控制字符';
  // The server takes a backslash in a file name as a separator, and Windows has no such name.
  if (name.indexOf('\\') >= 0) return '名称含有反斜杠';
  if (/^\.(vexo-|fuse_hidden)/i.test(name)) return '名称为服务器保留';
  var bytes = utf8Bytes(name);
  if (bytes < 0) return '名称含有无效字符';
  if (bytes > MAX_NAME_BYTES) return '名称过长';
  return '';
}

// Why the relative path `path` ("/"-separated, as a folder gives it) cannot be stored below the
// directory `hash`, or '' when it can. Every segment is checked, as the server checks path values.
function relativePathProblem(path, hash) {
  if (path === '' || /^[\/\\]/.test(path) || /^[A-Za-z]:/.test(path)) return '不能是绝对路径或空路径';
  var segments = path.split('/');
  var bytes = utf8Bytes(decodedHash(hash || ''));
  for (var i = 0; i < segments.length; i++) {
    var problem = nameProblem(segments[i]);
    if (problem) return problem;
    bytes += 1 + utf8Bytes(segments[i]);
  }
  return bytes > MAX_PATH_BYTES ? '路径过长' : '';
}

function decodedHash(hash) {
  try {
    return decodeURIComponent(hash);
  } catch (e) {
    return hash;
  }
}

// The path value of the directory holding `segments` below `hash`, as the page sends paths.
function folderValue(hash, segments) {
  var value = hash;
  for (var i = 0; i < segments.length; i++) value += '/' + encodeURIComponent(segments[i]);
  return value;
}

// One entry of a batch: a file, or a folder without entries (`file` null). `file` is a File, or
// for a dropped file not yet read, its name and size (`entry` then gives the File when its turn
// comes). `path` is relative to the batch's directory; `problem` says why it is refused before
// anything is sent.
function folderJob(path, file, hash) {
  var segments = path.split('/');
  var job = {
    path: path,
    name: segments[segments.length - 1],
    file: file,
    dir: !file,
    size: file ? file.size : 0,
    sent: 0,
    problem: relativePathProblem(path, hash),
  };
  if (!job.problem && file && file.size > MAX_UPLOAD_SIZE) {
    job.problem = '超出最大文件大小限制： ' + formatFileSize(MAX_UPLOAD_SIZE, 2);
  }
  job.folder = job.problem ? '' : folderValue(hash, job.dir ? segments : segments.slice(0, -1));
  return job;
}

// ---- Reading a dropped tree ----

// The entries of a drop when it holds a folder, else null (plain files take the usual way). They
// must be taken during the drop event: the data transfer is emptied afterwards.
function droppedFolderEntries(transfer) {
  if (!transfer || !transfer.items || typeof DataTransferItem === 'undefined' ||
      !DataTransferItem.prototype.webkitGetAsEntry) {
    return null;
  }
  var entries = [];
  var folders = 0;
  for (var i = 0; i < transfer.items.length; i++) {
    var item = transfer.items[i];
    if (item.kind !== 'file') continue;
    var entry = item.webkitGetAsEntry();
    if (!entry) continue;
    entries.push(entry);
    if (entry.isDirectory) folders++;
  }
  return folders > 0 ? entries : null;
}

// Every entry of a directory: readEntries hands them out in batches (Chromium 100 at a time)
// until it returns an empty one.
function readAllEntries(directory, done, failed) {
  var reader = directory.createReader();
  var all = [];
  (function more() {
    reader.readEntries(function(batch) {
      if (batch.length === 0) {
        done(all);
        return;
      }
      for (var i = 0; i < batch.length; i++) all.push(batch[i]);
      more();
    }, failed);
  })();
}

// Walks the dropped entries and calls back with the batch's jobs (sorted by path) and the paths
// that could not be read. `found` is told how many files were found so far. Stops quietly when
// the batch is cancelled. Only the files' sizes are read here: the browser makes a File of an
// entry on the page's thread, some milliseconds each, which for thousands at once would freeze
// the page; each file's job asks for its File when its upload begins.
function readDroppedTree(batch, entries, found, done) {
  var jobs = [];
  var unreadable = [];
  var pending = [];  // file entries waiting for their size, as [entry, path]
  var stack = [];
  for (var i = 0; i < entries.length; i++) stack.push([entries[i], entries[i].name]);

  // Files are set aside in a loop, directories read one at a time (each read calls back later).
  function walk() {
    if (batch.cancelled) return;
    while (stack.length > 0 && !stack[stack.length - 1][0].isDirectory) {
      var item = stack.pop();
      if (item[0].isFile) pending.push(item);
    }
    if (stack.length === 0) {
      fetchSizes();
      return;
    }
    var top = stack.pop();
    var entry = top[0];
    var path = top[1];
    readAllEntries(entry, function(children) {
      if (children.length === 0) jobs.push(folderJob(path, null, batch.hash));
      for (var j = children.length - 1; j >= 0; j--) {
        stack.push([children[j], path + '/' + children[j].name]);
      }
      found(pending.length);
      walk();
    }, function() {
      unreadable.push(path + '/');
      walk();
    });
  }

  // Sizes are asked for a few at a time: one after the other would take long for thousands of
  // files, all at once would flood the browser.
  function fetchSizes() {
    var next = 0;
    var running = 0;
    function pump() {
      if (batch.cancelled) return;
      while (running < ENTRY_SIZES_AT_ONCE && next < pending.length) {
        running++;
        fetchOne(pending[next++]);
      }
      if (running === 0) finish();
    }
    function fetchOne(item) {
      item[0].getMetadata(function(metadata) {
        var job = folderJob(item[1], {name: item[0].name, size: metadata.size}, batch.hash);
        job.entry = item[0];
        jobs.push(job);
        running--;
        pump();
      }, function() {
        unreadable.push(item[1]);
        running--;
        pump();
      });
    }
    pump();
  }

  function finish() {
    jobs.sort(function(a, b) { return a.path < b.path ? -1 : a.path > b.path ? 1 : 0; });
    done(jobs, unreadable);
  }

  walk();
}

// The jobs of files chosen with the folder chooser; it gives no folders without entries.
function chosenFolderJobs(files, hash) {
  var jobs = [];
  for (var i = 0; i < files.length; i++) {
    jobs.push(folderJob(files[i].webkitRelativePath || files[i].name, files[i], hash));
  }
  return jobs;
}

// ---- Running a batch ----

function newFolderBatch(hash, title) {
  return {
    hash: hash,
    title: title,
    serial: progressBatch,
    scanning: true,
    found: 0,
    jobs: [],
    next: 0,
    active: 0,
    current: [],  // the jobs in flight, in the order they started
    filesTotal: 0,
    stored: 0,
    failedFiles: 0,
    bytesTotal: 0,
    bytesDone: 0,
    failures: [],  // {path, text}
    folders: {},   // folder value -> $.Deferred of its creation
    requests: [],  // requests in flight, aborted by a cancel
    cancelled: false,
    finished: false,
    pumping: false,
    pumpAgain: false,
    renderQueued: false,
  };
}

function folderBatchRunning() { return folderBatch !== null && !folderBatch.finished; }

// Opens the progress dialog for a folder batch and starts it once `collect` has its jobs.
function startFolderUpload(title, redCancel, collect) {
  if (!openUploadProgress(redCancel)) return;
  var batch = newFolderBatch(currentHash(), title);
  folderBatch = batch;
  $progressRows.append(renderFolderBatch(batch));
  setAbortLabel(CANCEL_LABEL);
  renderFolderBatchNow(batch);
  collect(batch, function(jobs, unreadable) {
    if (batch.cancelled) return;
    batch.scanning = false;
    batch.jobs = jobs;
    for (var i = 0; i < jobs.length; i++) {
      if (jobs[i].dir) continue;
      batch.filesTotal++;
      if (!jobs[i].problem) batch.bytesTotal += jobs[i].size;
    }
    // Folders among them end with "/"; the files count for the total.
    for (var j = 0; j < unreadable.length; j++) {
      if (!isFolderPath(unreadable[j])) batch.filesTotal++;
      addFolderFailure(batch, unreadable[j], '无法读取');
    }
    pumpFolderBatch(batch);
  });
}

// A failure row names a folder with a "/" at its end.
function failurePath(job) { return job.dir ? job.path + '/' : job.path; }

function isFolderPath(path) { return path.charAt(path.length - 1) === '/'; }

function addFolderFailure(batch, path, text) {
  batch.failures.push({path: path, text: text});
  if (!isFolderPath(path)) batch.failedFiles++;
  scheduleFolderRender(batch);
}

// Starts jobs until FOLDER_UPLOADS_AT_ONCE are in flight; ends the batch when none is left. A job
// that ends at once (a refused name, a folder already made) calls back into here, which then only
// asks the running loop for another round: thousands of them never nest.
function pumpFolderBatch(batch) {
  if (batch.pumping) {
    batch.pumpAgain = true;
    return;
  }
  batch.pumping = true;
  do {
    batch.pumpAgain = false;
    while (!batch.cancelled && batch.active < FOLDER_UPLOADS_AT_ONCE &&
           batch.next < batch.jobs.length) {
      var job = batch.jobs[batch.next++];
      if (job.problem) {
        addFolderFailure(batch, failurePath(job), job.problem);
        continue;
      }
      batch.active++;
      batch.current.push(job);
      runFolderJob(batch, job);
    }
  } while (batch.pumpAgain);
  batch.pumping = false;
  if (!batch.cancelled && batch.active === 0 && batch.next >= batch.jobs.length) {
    finishFolderBatch(batch);
  }
  scheduleFolderRender(batch);
}

// Ends one job; `failure` is the text of its failure row, '' when it succeeded.
function folderJobDone(batch, job, failure) {
  if (batch.cancelled) return;
  batch.active--;
  batch.current.splice(batch.current.indexOf(job), 1);
  if (!job.dir) batch.bytesDone += job.size;
  if (failure) {
    addFolderFailure(batch, failurePath(job), failure);
  } else if (!job.dir) {
    batch.stored++;
  }
  pumpFolderBatch(batch);
}

// Sends a request of the batch; a cancel aborts it.
function trackFolderRequest(batch, xhr) {
  batch.requests.push(xhr);
  var forget = function() {
    var at = batch.requests.indexOf(xhr);
    if (at >= 0) batch.requests.splice(at, 1);
  };
  if (xhr.always) {
    xhr.always(forget);
  } else {
    xhr.addEventListener('loadend', forget);
  }
  return xhr;
}

// A file: is the name free, then its folder, then the file itself. A folder without entries: the
// folder alone.
function runFolderJob(batch, job) {
  if (job.dir) {
    ensureFolder(batch, job.folder, function(outcome) {
      if (outcome === 'login') return folderLoginExpired(batch);
      folderJobDone(batch, job, folderFailureText(outcome));
    });
    return;
  }
  var existing = job.folder + '/' + encodeURIComponent(job.name);
  trackFolderRequest(batch, request('GET', 'exist?file=' + existing, null, true))
      .done(function() {
        if (!batch.cancelled) folderJobDone(batch, job, '文件已存在！');
      })
      .fail(function(xhr) {
        if (batch.cancelled) return;
        // Free (404), or a refusal that the upload itself will meet and report.
        if (xhr.status === 401) return folderLoginExpired(batch);
        ensureFolder(batch, job.folder, function(outcome) {
          if (outcome === 'login') return folderLoginExpired(batch);
          if (outcome !== 'made') return folderJobDone(batch, job, folderFailureText(outcome));
          readJobFile(job, function(read) {
            if (batch.cancelled) return;
            if (!read) return folderJobDone(batch, job, '无法读取');
            sendFolderFile(batch, job);
          });
        });
      });
}

// Gives a dropped file's job its File; `done` is told whether that worked.
function readJobFile(job, done) {
  if (!job.entry) {
    done(true);
    return;
  }
  job.entry.file(function(file) {
    job.file = file;
    job.entry = null;
    done(true);
  }, function() { done(false); });
}

// What a failed creation of a folder means for the entries in it; '' when it was made.
function folderFailureText(outcome) {
  if (outcome === 'made') return '';
  if (outcome === 403) return '上传失败：没有写入权限';
  return '无法创建目录（' + (outcome === 0 ? '网络错误' : '服务器返回 ' + outcome) + '）';
}

// Makes the folder named by the path value `folder` once per batch (create_dir makes its missing
// parents too) and tells `done` 'made', 'login' or the failing status. A folder that exists is
// answered 400, like a name the server refuses: both are taken as made, and an upload into it
// then meets and reports whatever is wrong.
function ensureFolder(batch, folder, done) {
  if (folder === batch.hash) {
    done('made');
    return;
  }
  var made = batch.folders[folder];
  if (!made) {
    made = batch.folders[folder] = $.Deferred();
    trackFolderRequest(
        batch, request('POST', '/do', formData([['dowhat', 'create_dir'], ['filepath', folder]]), true))
        .done(function() { made.resolve('made'); })
        .fail(function(xhr) {
          if (xhr.status === 400) made.resolve('made');
          else made.resolve(xhr.status === 401 ? 'login' : xhr.status);
        });
  }
  made.done(function(outcome) {
    if (!batch.cancelled) done(outcome);
  });
}

// Uploads one file of the batch. Large files inside folders go the same way as single files.
function sendFolderFile(batch, job) {
  var xhr = new XMLHttpRequest();
  xhr.upload.onprogress = function(e) {
    if (!e.lengthComputable || !(e.total > 0)) return;
    job.sent = Math.min(job.size, Math.floor(job.size * e.loaded / e.total));
    scheduleFolderRender(batch);
  };
  xhr.onloadend = function() {
    if (batch.cancelled) return;
    if (xhr.status === 401) return folderLoginExpired(batch);
    folderJobDone(batch, job, xhr.status === 201 ? '' : uploadFailureText(xhr.status));
  };
  trackFolderRequest(batch, xhr);
  xhr.open('POST', '/upload', true);
  xhr.send(formData([['file', job.file], ['folder', job.folder]]));
}

function finishFolderBatch(batch) {
  if (batch.finished) return;
  batch.finished = true;
  renderFolderBatchNow(batch);
  if (batch.serial !== progressBatch) return;
  setAbortLabel(CLOSE_LABEL);
  if (batch.failures.length === 0 && $progressRows.find('.error').length === 0) {
    setTimeout(function() {
      if (batch.serial === progressBatch && !uploadsRunning()) $progressModal.modal('hide');
    }, 1800);
  }
  list();
}

// Stops the batch: nothing more is sent, and the requests in flight are aborted.
function cancelFolderBatch() {
  var batch = folderBatch;
  if (!batch || batch.finished) return;
  batch.cancelled = true;
  var running = batch.requests;
  batch.requests = [];
  for (var i = 0; i < running.length; i++) running[i].abort();
  batch.finished = true;
  renderFolderBatchNow(batch);
  list();  // show what reached the server
}

// The login ended during the batch: the rest would be refused too.
function folderLoginExpired(batch) {
  if (batch.cancelled) return;
  cancelUploads();
  reopenProgress = false;
  $progressModal.modal('hide');
  tokenInvalideTooltip();
  loginStatusHandler(false);
}

// ---- Drawing a batch ----

function renderFolderBatch(batch) {
  var $batch = $(
      '<div class="folder-batch">' +
      '<h5 class="folder-title"><span class="glyphicon glyphicon-folder-open"></span> <span class="folder-name"></span></h5>' +
      '<div class="folder-counts"></div>' +
      '<div class="progress"><div class="progress-bar progress-bar-striped active folder-bar" role="progressbar" style="width: 0%">0%</div></div>' +
      '<div class="folder-current"></div>' +
      '<div class="folder-failures" style="display: none">' +
      '<h5 class="folder-failures-title"></h5>' +
      '<div class="failure-list"><div class="failure-spacer"></div></div>' +
      '</div></div>');
  $batch.find('.folder-name').text(batch.title);
  $batch.find('.failure-list').on('scroll', function() { drawFailureRows(batch, $batch); });
  return $batch;
}

function scheduleFolderRender(batch) {
  if (batch.renderQueued) return;
  batch.renderQueued = true;
  var later = window.requestAnimationFrame || function(f) { return setTimeout(f, 50); };
  later(function() {
    batch.renderQueued = false;
    renderFolderBatchNow(batch);
  });
}

function renderFolderBatchNow(batch) {
  var $batch = $progressRows.find('.folder-batch');
  if (!$batch.length || batch !== folderBatch) return;
  var failed = batch.failures.length;
  var counts;
  if (batch.scanning) {
    counts = '正在读取文件夹… 已找到 ' + batch.found + ' 个文件';
  } else {
    counts = '文件 ' + (batch.stored + batch.failedFiles) + ' / ' + batch.filesTotal +
        '（成功 ' + batch.stored + '，失败 ' + failed + '）　大小 ' +
        (formatFileSize(folderBytesDone(batch), 2) || '0 Bytes') + ' / ' +
        (formatFileSize(batch.bytesTotal, 2) || '0 Bytes');
  }
  $batch.find('.folder-counts').text(counts);

  var $bar = $batch.find('.folder-bar');
  if (batch.finished) {
    var text = batch.cancelled ? '已取消' : failed ? '完成，' + failed + ' 项未能上传' : '上传成功';
    $bar.removeClass('progress-bar-striped active')
        .addClass(batch.cancelled || failed ? 'progress-bar-danger' : 'progress-bar-success')
        .css('width', '100%')
        .text(text);
  } else if (!batch.scanning) {
    var percent = Math.floor(folderFraction(batch) * 100) + '%';
    $bar.css('width', percent).text(percent);
  }

  if (!batch.cancelled) drawCurrentRows(batch, $batch);
  if (failed) {
    $batch.find('.folder-failures').show();
    $batch.find('.folder-failures-title').text('未能上传（' + failed + '）');
    var shown = Math.min(failed, FAILURE_ROWS_SHOWN);
    $batch.find('.failure-list').css('height', shown * FAILURE_ROW_HEIGHT + 2 + 'px');
    $batch.find('.failure-spacer').css('height', failed * FAILURE_ROW_HEIGHT + 'px');
    drawFailureRows(batch, $batch);
  }
}

function folderBytesDone(batch) {
  var bytes = batch.bytesDone;
  for (var i = 0; i < batch.current.length; i++) bytes += batch.current[i].sent;
  return bytes;
}

// How far the batch is, in files: a file in flight counts for the part of it sent.
function folderFraction(batch) {
  if (batch.filesTotal === 0) return batch.jobs.length ? batch.next / batch.jobs.length : 1;
  var done = batch.stored + batch.failedFiles;
  for (var i = 0; i < batch.current.length; i++) {
    var job = batch.current[i];
    if (!job.dir && job.size > 0) done += job.sent / job.size;
  }
  return Math.min(1, done / batch.filesTotal);
}

// One row per file in flight, in the look of a single file's row.
function drawCurrentRows(batch, $batch) {
  var $current = $batch.find('.folder-current');
  var rows = $current.children().get();
  var keep = [];
  for (var i = 0; i < rows.length; i++) {
    if (batch.current.indexOf(rows[i].vexoJob) >= 0 && !batch.finished) {
      keep.push(rows[i].vexoJob);
    } else {
      $(rows[i]).remove();
    }
  }
  if (batch.finished) return;
  for (var j = 0; j < batch.current.length; j++) {
    var job = batch.current[j];
    if (job.dir || keep.indexOf(job) >= 0) continue;
    var $row = renderFileUploadRow({name: job.path, size: job.size}, job.folder)
                   .addClass('folder-file');
    $row[0].vexoJob = job;
    $current.append($row);
  }
  $current.children().each(function() {
    var job = this.vexoJob;
    var percent = (job.size > 0 ? Math.floor(job.sent / job.size * 100) : 0) + '%';
    $(this).find('.progress-bar').css('width', percent).text(percent);
  });
}

// Draws the failure rows in view and a few around them; the spacer gives the list its height.
function drawFailureRows(batch, $batch) {
  var $list = $batch.find('.failure-list');
  var list = $list[0];
  var first = Math.max(0, Math.floor(list.scrollTop / FAILURE_ROW_HEIGHT) - FAILURE_ROWS_SPARE);
  var last = Math.min(batch.failures.length,
      Math.ceil((list.scrollTop + (list.clientHeight || FAILURE_ROWS_SHOWN * FAILURE_ROW_HEIGHT)) /
                FAILURE_ROW_HEIGHT) + FAILURE_ROWS_SPARE);
  var html = [];
  for (var i = first; i < last; i++) {
    var failure = batch.failures[i];
    html.push('<div class="upload-row error folder-failure" style="top: ' + i * FAILURE_ROW_HEIGHT +
        'px"><span class="glyphicon glyphicon-remove-circle"></span> <span class="failure-path">' +
        escapeHtml(failure.path) + '</span><span class="failure-text">' + escapeHtml(failure.text) +
        '</span></div>');
  }
  $list.children('.folder-failure').remove();
  $list.append(html.join(''));
}

(function() {
'use strict';

var $folderChooser = $('#folderChooser');
// Without folder choosing the choice would take single files only.
if ($folderChooser.length && !('webkitdirectory' in $folderChooser[0])) {
  $folderChooser.closest('label').hide();
}

$folderChooser.on('change', function() {
  var files = this.files;
  if (files && files.length > 0) {
    var title = (files[0].webkitRelativePath || files[0].name).split('/')[0];
    startFolderUpload(title, false, function(batch, done) {
      done(chosenFolderJobs(files, batch.hash), []);
    });
  }
  $(this).val('');
});
})();

// Starts a folder batch for a drop that holds a folder; false for a drop of files alone.
function startFolderDrop(transfer) {
  var entries = droppedFolderEntries(transfer);
  if (!entries) return false;
  var title = entries.length === 1 ? entries[0].name : entries[0].name + ' 等 ' + entries.length + ' 项';
  startFolderUpload(title, true, function(batch, done) {
    readDroppedTree(batch, entries, function(found) {
      batch.found = found;
      scheduleFolderRender(batch);
    }, done);
  });
  return true;
}

// ---- New directory and new text ----

// The two dialogs that send one typed value: "创建" refuses an empty field, sends the value
// (synchronously) and lists again; a failure keeps the dialog and what was typed. Enter in a
// one-line field is taken as "创建" (in a text area it starts a new line).
function openCreateDialog(title, fieldHtml, send, failed) {
  $.confirm({
    title: title,
    content: '<form><div class="form-group">' + fieldHtml + '</div></form>',
    buttons: {
      create: {
        text: '创建',
        btnClass: 'btn-blue',
        action: function() {
          var value = this.$content.find('.form-control').val();
          if (!value) {
            emptyAlert();
            return false;
          }
          var created = false;
          send(value)
              .done(function() {
                created = true;
                list();
              })
              .fail(failed || actionFailed);
          return created;
        },
      },
      cancel: {text: '取消'},
    },
    escapeKey: 'cancel',
    onContentReady: function() {
      var dialog = this;
      this.$content.find('form').on('submit', function(e) {
        e.preventDefault();
        dialog.$$create.trigger('click');
      });
      this.$content.find('.form-control').focus();
    },
  });
}

// ---- Start-up ----

(function() {
'use strict';

$table.find('thead tr').append(renderTableHead());

var user = getCookie('user');
if (user) showUser(user);
$(offerUnfinishedUploads);  // once the dialog library below this script has loaded

var $copyButton = $('#btnCopyDlLink');
var $qrCopied = $('#qrCopied');
if (typeof Clipboard !== 'undefined') {
  var clipboard = new Clipboard('#btnCopyDlLink', {
    container: document.getElementById('qrModal'),
  });
  var copiedTimer = null;
  clipboard.on('success', function(e) {
    e.clearSelection();
    clearTimeout(copiedTimer);
    $qrCopied.stop(true, true).show();
    copiedTimer = setTimeout(function() { $qrCopied.fadeOut(); }, 2000);
  });
  clipboard.on('error', function() { notice('复制失败，请联系管理员', 2000); });
  if (!Clipboard.isSupported()) $copyButton.hide();
}

$('#qrModal').on('show.bs.modal', function(e) {
  var $button = $(e.relatedTarget);
  var address = $button.attr('data-url') || '';
  if (qrcode && typeof qrcode.makeCode === 'function') {
    qrcode.clear();
    qrcode.makeCode(address);
  }
  $copyButton.attr('data-clipboard-text', address);
  $('#qrName').text($button.attr('data-name') || '');
  $('#qrAddress').text(address);
  $qrCopied.stop(true, true).hide();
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
  openCreateDialog(
      '新建目录', '<input type="text" class="form-control new-name" placeholder="输入目录名称">',
      function(name) {
        var path = currentHash() + '/' + encodeURIComponent(name);
        return request(
            'POST', '/do', formData([['dowhat', 'create_dir'], ['filepath', path]]), false);
      });
});

$('#createTextBtn').on('click', function() {
  openCreateDialog(
      '新建文本', '<textarea class="form-control new-text" rows="6"></textarea>',
      function(text) {
        return request(
            'POST', '/newtext', formData([['text', text], ['filepath', currentHash()]]), false);
      },
      function(xhr) {
        if (xhr.status === 413) notice('文本太大', 3000);
        else actionFailed(xhr);
      });
});

var $loginModal = $('#loginModal');

$userBtn.on('click', function() {
  if (userLabel() === LOGIN_LABEL) {
    $loginModal.modal('toggle');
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

var $btnLogin = $('#btnLogin');

$btnLogin.on('click', function() {
  var user = $('#userInput').val();
  var pwd = $('#pwdInput').val();
  if (!user || !pwd) {
    notice('用户和密码不能为空！', 1200, CLOSE_LABEL, ' ');
    return;
  }
  request('POST', '/session', formData([['user', user], ['pwd', pwd]]), false)
      .done(function() {
        showUser(user);
        $loginModal.modal('hide');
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
  if (e.key === 'Enter') $btnLogin.click();
});

$uploadModal.on('shown.bs.modal', resetDropTarget);

$(window).on('dragover', function(e) {
  e.preventDefault();
  $uploadModal.modal('show');
});
$(window).on('drop', function(e) {
  e.preventDefault();
  $uploadModal.modal('hide');
});

$dropTarget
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
      if (!startFolderDrop(e.originalEvent.dataTransfer)) startUploads(files, true);
      resetDropTarget();
    });

$('#fileChooser').on('change', function() {
  var files = this.files;
  if (files && files.length > 0) startUploads(files, false);
  $(this).val('');
});

// Uploads never go on unseen: closing the dialog while some run asks first, and cancels them.
$progressModal.on('hide.bs.modal', function(e) {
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
    $progressModal.modal('hide');
  });
});

$progressModal.on('hidden.bs.modal', function() {
  progressClosing = false;
  if (reopenProgress) {
    // A new batch started while the last one's dialog faded out: it keeps its rows.
    reopenProgress = false;
    $(this).modal('show');
    return;
  }
  $(this).find('.modal-footer').remove();
  $progressRows.empty();
});

$(document).on('click', '.abort', function() {
  if ($(this).find('.abort-label').text() === CLOSE_LABEL) {
    $progressModal.modal('hide');
    return;
  }
  cancelUploads();
});
})();

// The address file managers mount (WebDAV): this page's own origin with /dav/.
$(function() {
  $('#davAddress').text(window.location.protocol + '//' + window.location.host + '/dav/');
});
