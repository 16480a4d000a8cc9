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

function uploadsRunning() { return $progressRows.find('.uploading').length > 0; }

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

// Starts a batch of files, or says why it cannot.
function startUploads(files, redCancel) {
  $uploadModal.modal('hide');
  if (!mayUploadHere()) {
    notice('你没有在当前目录上传文件的权限', 3000);
    return;
  }
  openProgress(redCancel);
  uploadAll(files);
}

function resetDropTarget() {
  $dropTarget.removeClass('drag_over').parent().css('background', 'transparent');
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
      startUploads(files, true);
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
