{{> page/head.html}}
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {{> page/alert.json}},
  {
    "type": "service", "name": "connectors", "id": "connectorsService", "api": "get:/connector/list",
    "body": [
      {
        "type": "panel", "title": "服务器联结网络",
        "body": [
          {"type": "each", "name": "serverProxyNet",
           "items": {"type": "tag", "label": "${item}", "closable": true, "className": "veyra-proxy-net",
                     "onEvent": {"close": {"actions": [
                       {"actionType": "ajax", "api": {"method": "post", "url": "/connector/serverProxyNet/del", "data": {"proxyNet": "${item}"}}},
                       {"actionType": "reload", "componentId": "connectorsService"}]}}}},
          {"type": "button", "label": "新增", "size": "sm", "className": "m-l", "actionType": "dialog",
           "dialog": {"title": "新增服务器联结网络",
                      "body": {"type": "form", "api": "post:/connector/serverProxyNet/add", "reload": "connectors",
                               "body": [{"type": "input-text", "name": "proxyNet", "label": "联结网络", "required": true}]}}}
        ]
      },
      {
        "type": "crud", "syncLocation": false, "name": "connectorTable", "source": "${connectors}", "loadDataOnce": true,
        "quickSaveItemApi": {"method": "post", "url": "/connector/edit", "reload": "connectors"},
        "headerToolbar": [
          {"type": "button", "label": "新增", "level": "primary", "actionType": "dialog",
           "dialog": {"title": "新增连接器",
                      "body": {"type": "form", "api": "post:/connector/add", "reload": "connectors",
                               "body": [
                                 {"type": "input-text", "name": "name", "label": "名称", "required": true},
                                 {"type": "input-number", "name": "weight", "label": "权重", "required": true},
                                 {"type": "input-array", "name": "proxyNet", "label": "联结网络", "required": true,
                                  "items": {"type": "input-text", "required": true, "placeholder": "如 10.0.0.0/24"}}
                               ]}}}
        ],
        "columns": [
          {"name": "name", "label": "名称", "searchable": true, "quickEdit": {"type": "input-text", "saveImmediately": true}},
          {"name": "tunnelAddress", "label": "连接器地址", "searchable": true},
          {"name": "proxyNet", "label": "联结网络",
           "quickEdit": {"type": "input-array", "saveImmediately": true, "items": {"type": "input-text"}}},
          {"name": "weight", "label": "权重", "sortable": true,
           "quickEdit": {"type": "input-number", "saveImmediately": true}},
          {"name": "createAt", "label": "创建时间", "sortable": true},
          {"type": "operation", "label": "操作",
           "buttons": [
             {"type": "button", "label": "密钥文件", "level": "link", "actionType": "url",
              "url": "/connector/keyFile?id=${id}", "blank": false},
             {"type": "button", "label": "删除", "level": "link", "className": "text-danger", "actionType": "ajax",
              "confirmText": "确认要删除？", "api": "post:/connector/del", "reload": "connectors"}
           ]}
        ]
      }
    ]
  }
]);
</script>
</body>
</html>
