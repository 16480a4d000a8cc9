// Client script of the file browser: listing, sorting, login state, QR dialog and every action.
// The current directory lives in the location hash; the script keeps no copy of it.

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

// The page's navigation matches path endings with a pattern, not a literal suffix.
String.prototype.endsWith = function(suffix) {
  return new RegExp(suffix + '$').test(this);
};

function currentHash() { return window.location.hash.substring(1); }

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

// Delete, new directory and new text share this.
function actionFailed(xhr) {
  if (xhr.status === 401) {
    loginStatusHandler(false);
    tokenInvalideTooltip();
    list();
  } else {
    notice('操作失败，请联系管理员', 3000);
  }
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

function actionButton(tag, icon, tip) {
  return $('<' + tag + ' class="btn btn-default btn-xs" data-tip="tooltip"></' + tag + '>')
      .attr('title', tip)
      .append($('<span class="glyphicon"></span>').addClass(icon));
}

function renderFileRow(entry) {
  var entryPath = currentHash() + '/' + encodeURIComponent(entry.name);
  var fileLink = '/shared/' + entryPath;
  var mask = entry.mask || '';
  var guestMask = entry.guestMask || '';

  var $icon = $('<span class="glyphicon fileicon"></span>')
                  .addClass(entry.dir ? 'glyphicon-folder-close' : 'glyphicon-file')
                  .css('color', entry.dir ? '#EA3' : '#888');
  var $link = $('<a></a>').text(entry.name);
  if (entry.dir) {
    $link.attr('href', '/#' + entryPath);
  } else {
    $link.attr({href: fileLink, target: '_blank'});
  }

  var $actions = $('<td class="fileitem"></td>');
  if (entry.dir) {
    $actions.append(actionButton('a', 'glyphicon-compressed', '打包下载').attr({
      href: '/downloaddir/' + encodeURIComponent(entry.name) + '.zip',
      target: '_blank',
    }));
  } else {
    $actions.append(actionButton('a', 'glyphicon-download-alt', '下载').attr({
      href: fileLink,
      target: '_blank',
      download: '',
    }));
    if (guestMask.indexOf('R') >= 0) {
      var address = window.location.protocol + '//' + window.location.host + fileLink;
      $actions.append(actionButton('button', 'glyphicon-qrcode', '扫码下载').attr({
        type: 'button',
        'data-toggle': 'modal',
        'data-target': '#qrModal',
        'data-url': address,
      }));
    }
  }
  if (mask.indexOf('W') >= 0) {
    $actions.append(actionButton('button', 'glyphicon-trash', '删除').addClass('delete').attr({
      type: 'button',
      'data-path': entryPath
    }));
  }

  return $('<tr></tr>')
      .append(
          $('<td class="fileitem"></td>')
              .attr('data-sort', entry.dir ? DIR_SORT_PREFIX + entry.name : entry.name)
              .append($icon, $link),
          $('<td class="fileitem"></td>')
              .attr('data-sort', entry.dir ? -1 : entry.size)
              .text(formatFileSize(entry.size, 2)),
          $('<td class="fileitem"></td>')
              .attr('data-sort', entry.dir ? DIR_SORT_PREFIX + entry.modified : entry.modified)
              .text(entry.modified),
          $actions);
}

function showLoading($body) {
  var $row =
      $('<tr class="loading-row"></tr>').append($('<td colspan="4"></td>').html(LOADING_RING));
  $body.stop(true, true).show().empty().append($row);
  $row.hide().fadeIn();
}

function list() {
  var hash = currentHash();
  var $body = $('#filelist');
  $('body > .tooltip').remove();  // a tooltip of a row that is about to go
  showLoading($body);
  $.ajaxSetup({cache: false});
  request('GET', 'do?dowhat=list&filepath=' + hash, null, true, 'json')
      .done(function(data) {
        $body.stop(true, true).fadeOut(0).empty();
        $('#breadcrumb').empty().append(renderBreadcrumbs(hash));
        var files = data.files || [];
        for (var i = 0; i < files.length; i++) $body.append(renderFileRow(files[i]));
        var writable = (data.currentMask || '').indexOf('W') >= 0;
        $('#uploadBtn, #createdirBtn, #createTextBtn').toggle(writable);
        $('#table').retablesort();
        $body.hide().fadeIn('slow');
      })
      .fail(function(xhr) {
        $body.stop(true, true).fadeOut(0).empty().show();
        $('#breadcrumb').empty().append(renderBreadcrumbs(hash));
        if (xhr.status === 401) {
          loginStatusHandler(false);
          tokenInvalideTooltip();
          list();
        }
      });
}

// ---- Sorting ----

function sortKey(cell) {
  var key = cell ? $(cell).attr('data-sort') : undefined;
  if (key === undefined) return '';
  var n = parseInt(key, 10);
  return !isNaN(n) && n == key ? n : key;
}

// Numbers compare as numbers; anything else, and a number against text, in code-unit order.
function compareKeys(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  a = String(a);
  b = String(b);
  return a < b ? -1 : a > b ? 1 : 0;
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
    var $body = $table.find('tbody').first();
    var rows = $body.children('tr').get().map(function(
        row) { return {row: row, key: sortKey(row.cells[index])}; });
    rows.sort(function(x, y) {
      var order = compareKeys(x.key, y.key);
      return descending ? -order : order;
    });
    $body.append(rows.map(function(r) { return r.row; }));
    var $heads = $table.find('thead th');
    $heads.removeClass('sort_asc sort_desc');
    $heads.eq(index).addClass(descending ? 'sort_desc' : 'sort_asc');
    $table.settablesortmarkers();
  });
};

$.fn.retablesort = function() {
  return this.each(function() {
    var $heads = $(this).find('thead th');
    var $marked = $heads.filter('.sort_asc, .sort_desc').first();
    if ($marked.length) $(this).tablesortby($heads.index($marked), $marked.hasClass('sort_desc'));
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

function closeLabelIfIdle() {
  if (progressRows().find('.uploading').length === 0) setAbortLabel('关闭');
}

function sendUpload(file, folder, $row) {
  var $bar = $row.find('.progress-bar');
  var xhr = new XMLHttpRequest();
  xhr.upload.onprogress = function(e) {
    if (!e.lengthComputable) return;
    var percent = Math.floor((e.loaded / e.total) * 100) + '%';
    $bar.css('width', percent).text(percent);
  };
  xhr.onload = function() {
    if (xhr.status !== 201) return;  // the bar keeps running until a cancel
    $row.removeClass('uploading');
    $bar.removeClass('progress-bar-striped active')
        .addClass('progress-bar-success')
        .css('width', '100%')
        .text('上传成功');
    var $rows = progressRows();
    if ($rows.find('.uploading').length === 0 && $rows.find('.error').length === 0) {
      setTimeout(function() { $('#progressModal').modal('hide'); }, 1800);
    }
    list();
  };
  xhr.onloadend = closeLabelIfIdle;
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
  uploading_xhrs.push(sendUpload(file, folder, $row));
  return '';
}

function openProgress(redCancel) {
  var $button = $('<button type="button" class="btn abort"></button>')
                    .addClass(redCancel ? 'btn-danger' : 'btn-default')
                    .append(
                        '<span class="glyphicon glyphicon-remove"></span>', ' ',
                        '<span class="abort-label">取消</span>');
  $('#progressModal .modal-footer').remove();
  $('#progressModal .modal-content').append($('<div class="modal-footer"></div>').append($button));
  $('#progressModal').modal('show');
}

function uploadAll(files) {
  for (var i = 0; i < files.length; i++) {
    if (uploadFile(files[i]) === '401') {
      $('#progressModal').modal('hide');
      tokenInvalideTooltip();
      list();
      loginStatusHandler(false);
      return;
    }
  }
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
  clipboard.on('success', function(e) { e.clearSelection(); });
  clipboard.on('error', function() { notice('复制失败，请联系管理员', 2000); });
  if (!Clipboard.isSupported()) $('#btnCopyDlLink').hide();
}

$('#qrModal').on('show.bs.modal', function(e) {
  var address = $(e.relatedTarget).attr('data-url') || '';
  if (qrcode && typeof qrcode.makeCode === 'function') {
    qrcode.clear();
    qrcode.makeCode(address);
  }
  $('#btnCopyDlLink').attr('data-clipboard-text', address);
});

$('body').tooltip({selector: '[data-tip="tooltip"]', container: 'body'});

// Bootstrap drops "modal-open" when one dialog hides while another opens.
$(document).on('hidden.bs.modal', '.modal', function() {
  if ($('.modal.in').length) $('body').addClass('modal-open');
});

$(document).on('click', '.delete', function() {
  var path = $(this).attr('data-path');
  confirmDanger('确定删除该文件/目录?', function() {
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
          request('POST', '/do', formData([['dowhat', 'create_dir'], ['filepath', path]]), false)
              .done(function() { list(); })
              .fail(actionFailed);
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
          request(
              'POST', '/newtext', formData([['text', text], ['filepath', currentHash()]]), false)
              .done(function() { list(); })
              .fail(actionFailed);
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
      $('#uploadModal').modal('hide');
      openProgress(true);
      uploadAll(files);
      resetDropTarget();
    });

$('#fileChooser').on('change', function() {
  var files = this.files;
  if (files && files.length > 0) {
    $('#uploadModal').modal('hide');
    openProgress(false);
    uploadAll(files);
  }
  $(this).val('');
});

$('#progressModal').on('hidden.bs.modal', function() {
  $(this).find('.modal-footer').remove();
  progressRows().empty();
});

$(document).on('click', '.abort', function() {
  if ($(this).find('.abort-label').text() === '关闭') {
    $('#progressModal').modal('hide');
    return;
  }
  var running = uploading_xhrs;
  uploading_xhrs = [];
  for (var i = 0; i < running.length; i++) running[i].abort();
  progressRows()
      .find('.uploading')
      .removeClass('uploading')
      .find('.progress-bar')
      .removeClass('progress-bar-striped active progress-bar-success')
      .addClass('progress-bar-danger')
      .css('width', '100%')
      .text('已取消');
  setAbortLabel('关闭');
});
})();
