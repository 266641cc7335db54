{{> page/head.html}}
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {{> page/alert.json}},
  {
    "type": "service",
    "name": "dashboard",
    "api": "get:/dashboard/list",
    "body": [
      {
        "type": "flex", "justify": "flex-start", "className": "m-b",
        "items": [
          {"type": "tpl", "tpl": "用户网络安全码：", "className": "m-r-xs"},
          {"type": "form", "wrapWithPanel": false, "mode": "inline", "className": "m-r-lg",
           "api": {"method": "post", "url": "/conf/knockSecurityCode", "data": {"code": "${knockSecurityCode}"}},
           "body": [
             {"type": "input-text", "name": "knockSecurityCode", "id": "knockSecurityCode", "required": true,
              "addOn": {"type": "submit", "label": "保存"}},
             {"type": "button", "icon": "fa fa-copy", "label": "复制", "actionType": "copy", "content": "${knockSecurityCode}"}
           ]},
          {"type": "tpl", "tpl": "服务器网络安全码：${serverSecurityCode}", "className": "m-r-xs"},
          {"type": "button", "icon": "fa fa-copy", "label": "复制", "actionType": "copy", "content": "${serverSecurityCode}"}
        ]
      },
      {
        "type": "cards", "source": "${servers}", "columnsCount": 3,
        "card": {
          "header": {"title": "服务器 ${clusterId} 权重(${weight})"},
          "body": [
            {"type": "mapping", "name": "online", "map": {"true": "<span class='label label-success'>在线</span>", "*": "<span class='label label-default'>离线</span>"}},
            {"type": "tpl", "tpl": "操作系统：${system.OS}", "wrapperComponent": "div"},
            {"type": "tpl", "tpl": "集群通信IP：${clusterIP}", "wrapperComponent": "div"},
            {"type": "tpl", "tpl": "对外地址：${advertiseAddress}", "wrapperComponent": "div"},
            {"type": "tpl", "tpl": "安全网络IP：${tunnelIP}", "wrapperComponent": "div"}
          ],
          "itemAction": {
            "actionType": "dialog",
            "dialog": {
              "title": "服务器 ${clusterId} 系统情况", "actions": [],
              "body": [
                {"type": "tpl", "tpl": "OS：${system.OS}", "wrapperComponent": "div"},
                {"type": "tpl", "tpl": "kernel：${system.kernel}", "wrapperComponent": "div"},
                {"type": "tpl", "tpl": "arch：${system.arch}", "wrapperComponent": "div"},
                {"type": "tpl", "tpl": "cpu使用率：${system.CPUPercent}", "wrapperComponent": "div"},
                {"type": "tpl", "tpl": "内存使用率：${system.memoryUsedPercent}", "wrapperComponent": "div"}
              ]
            }
          },
          "actions": [
            {"type": "button", "label": "修改配置", "actionType": "dialog",
             "dialog": {
               "title": "修改服务器 ${clusterId}",
               "body": {
                 "type": "form", "reload": "dashboard",
                 "api": {"method": "post", "url": "/conf/server/update",
                         "data": {"clusterIP": "${clusterIP}", "weight": "${weight}", "advertiseAddress": "${advertiseAddress}"}},
                 "body": [
                   {"type": "input-text", "name": "clusterIP", "label": "集群通信IP", "disabled": true},
                   {"type": "input-number", "name": "weight", "label": "权重", "required": true},
                   {"type": "input-text", "name": "advertiseAddress", "label": "对外地址(包括端口)", "required": true}
                 ]
               }
             }},
            {"type": "button", "label": "删除失效服务器", "level": "danger", "actionType": "ajax",
             "confirmText": "确认要删除？", "reload": "dashboard",
             "api": {"method": "post", "url": "/conf/server/del", "data": {"clusterId": "${clusterId}"}}}
          ]
        }
      },
      {
        "type": "grid", "className": "m-t m-b",
        "columns": [
          {"body": {"type": "panel", "title": "用户", "className": "veyra-count-users",
                    "body": {"type": "tpl", "tpl": "总数：${numbers.users} 在线：${numbers.onlineUsers}"}}},
          {"body": {"type": "panel", "title": "资产", "className": "veyra-count-assets",
                    "body": {"type": "tpl", "tpl": "总数：${numbers.assets} 在线：${numbers.onlineAssets}"}}},
          {"body": {"type": "panel", "title": "连接器", "className": "veyra-count-connectors",
                    "body": {"type": "tpl", "tpl": "总数：${numbers.connectors} 在线：${numbers.onlineConnectors}"}}}
        ]
      },
      {
        "type": "crud", "syncLocation": false, "title": "在线节点", "source": "${onlineNodes}", "loadDataOnce": true,
        "columns": [
          {"name": "typeName", "label": "类型", "type": "mapping",
           "map": {"user": "用户", "asset": "资产", "connector": "连接器"}},
          {"name": "name", "label": "名称", "searchable": true},
          {"name": "tunnelAddress", "label": "安全网络地址", "searchable": true},
          {"name": "publicKey", "label": "公钥"},
          {"name": "proxyNet", "label": "联结网络"}
        ]
      }
    ]
  }
]);
</script>
</body>
</html>
