<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veyra-远程桌面</title>
<style>
  html, body { margin: 0; height: 100%; background: #222; color: #ddd; font-family: sans-serif; overflow: hidden; }
  #display { outline: none; }
  #status { position: fixed; top: 8px; left: 8px; padding: 4px 8px; background: rgba(0, 0, 0, .6); border-radius: 3px; }
  #status:empty { display: none; }
</style>
</head>
<body>
<div id="status">连接中…</div>
<div id="display" tabindex="0"></div>
<script src="/resource/js/guacamole-common.min.js"></script>
<script>
// The remote desktop of one asset account, opened by a client as
// /...?accountID=<id>: the Guacamole client in this page speaks over a
// WebSocket to GET /c/connect on the same server, which relays to guacd.
(function () {
  'use strict';
  var status = document.getElementById('status');
  var params = new URLSearchParams(window.location.search);
  var accountID = params.get('accountID') || '';
  if (!accountID) {
    status.textContent = '缺少 accountID';
    return;
  }
  var scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  var tunnel = new Guacamole.WebSocketTunnel(scheme + '//' + window.location.host + '/c/connect');
  var client = new Guacamole.Client(tunnel);
  var display = client.getDisplay();
  var holder = document.getElementById('display');
  holder.appendChild(display.getElement());

  function failed(error) {
    status.textContent = '连接失败：' + (error && error.message ? error.message : '无法连接服务器');
  }
  client.onerror = failed;
  tunnel.onerror = failed;
  client.onstatechange = function (state) {
    // 3 = connected, 5 = disconnected (Guacamole.Client.State)
    if (state === 3) status.textContent = '';
    if (state === 5 && !status.textContent) status.textContent = '连接已断开';
  };

  var width = Math.max(window.innerWidth, 640);
  var height = Math.max(window.innerHeight, 480);
  client.connect('accountID=' + encodeURIComponent(accountID) + '&width=' + width + '&height=' + height);
  window.addEventListener('beforeunload', function () { client.disconnect(); });

  // Mouse and keyboard go to the remote desktop.
  var mouse = new Guacamole.Mouse(display.getElement());
  mouse.onEach(['mousedown', 'mouseup', 'mousemove'], function (e) { client.sendMouseState(e.state, true); });
  var keyboard = new Guacamole.Keyboard(holder);
  keyboard.onkeydown = function (keysym) { client.sendKeyEvent(1, keysym); };
  keyboard.onkeyup = function (keysym) { client.sendKeyEvent(0, keysym); };
  holder.focus();
})();
</script>
</body>
</html>
