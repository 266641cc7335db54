{{> page/head.html}}
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {
    "type": "service", "name": "assetGroups", "id": "assetGroupsService",
    "api": {"method": "get", "url": "/asset/group",
            "adaptor": "var p = veyraGroupTree(payload, '所有资产'); p.data.webRuleOptions = (p.data.webRules || []).map(function (r) { return {label: r.name, value: r.id}; }); p.data.webRuleNames = {}; (p.data.webRules || []).forEach(function (r) { p.data.webRuleNames[r.id] = r.name; }); return p;"},
    "body": {
      "type": "grid",
      "columns": [
        {
          "md": 3,
          "body": {
            "type": "form", "wrapWithPanel": false, "target": "assets", "submitOnChange": true,
            "body": [
              {
                "type": "input-tree", "name": "gid", "label": false, "value": "0", "id": "assetGroupTree",
                "creatable": true, "editable": true, "removable": true, "initiallyOpen": true,
                "rootCreatable": true, "rootCreateTip": "添加顶级分组", "createTip": "添加子分组",
                "editTip": "编辑分组", "removeTip": "删除分组",
                "source": "${options}",
                "addApi": "post:/asset/group/add",
                "editApi": "post:/asset/group/edit",
                "deleteApi": "post:/asset/group/del",
                "onEvent": {"add": {"actions": [{"actionType": "reload", "componentId": "assetGroupsService"}]}, "edit": {"actions": [{"actionType": "reload", "componentId": "assetGroupsService"}]}, "delete": {"actions": [{"actionType": "reload", "componentId": "assetGroupsService"}]}}
              }
            ]
          }
        },
        {
          "md": 9,
          "body": [
            {{> page/alert.json}},
            {
              "type": "crud", "syncLocation": false, "name": "assets", "loadDataOnce": true, "placeholder": "请选择分组", "visibleOn": "${options}",
              "api": {"method": "post", "url": "/asset", "data": {"id": "${gid || '0'}"}},
              "quickSaveItemApi": "post:/asset/edit",
              "headerToolbar": [
                {
                  "type": "button", "label": "新增", "level": "primary", "actionType": "dialog",
                  "dialog": {
                    "title": "新增资产",
                    "body": {
                      "type": "form", "api": "post:/asset/add", "reload": "assets?gid=0",
                      "body": [
                      {"type": "input-text", "name": "name", "label": "名称", "required": true},
                      {"type": "input-text", "name": "address", "label": "地址", "required": true},
                      {"type": "select", "name": "app", "label": "应用类型", "required": true, "value": "tcp",
                       "options": [{"label": "RDP", "value": "rdp"}, {"label": "SSH", "value": "ssh"}, {"label": "WEB", "value": "web"},
                                   {"label": "TCP", "value": "tcp"}, {"label": "UDP", "value": "udp"}],
                       "onEvent": {"change": {"actions": [
                         {"actionType": "setValue", "componentId": "assetPortAdd", "expression": "${event.data.value == 'rdp'}", "args": {"value": 3389}},
                         {"actionType": "setValue", "componentId": "assetPortAdd", "expression": "${event.data.value == 'ssh'}", "args": {"value": 22}},
                         {"actionType": "setValue", "componentId": "assetPortAdd", "expression": "${event.data.value == 'web'}", "args": {"value": 80}}
                       ]}}},
                      {"type": "input-number", "name": "port", "id": "assetPortAdd", "label": "端口", "required": true, "min": 1, "max": 65535},
                      {"type": "switch", "name": "isMesh", "label": "使用Agent", "labelRemark": "使用Agent地址而非资产本身地址通信"},
                      {"type": "select", "name": "webRuleId", "label": "WEB对接规则", "visibleOn": "${app == 'web'}", "source": "${webRuleOptions}", "clearable": true},
                      {"type": "tree-select", "autoCheckChildren": false, "name": "groupIDs", "label": "资产组", "multiple": true, "searchable": true,
                       "joinValues": false, "extractValue": true, "source": "${groupOptions}"}
                      ]
                    }
                  }
                },
                "reload"
              ],
              "columns": [
                {"name": "id", "label": "ID", "toggled": false},
                {"name": "groupIDs", "label": "分组", "type": "tpl",
                 "tpl": "${JOIN(ARRAYMAP(groupIDs || [], item => groupNames[item]), ', ')}"},
                {"name": "name", "label": "名称", "searchable": true, "sortable": true},
                {"name": "app", "label": "应用", "searchable": true},
                {"name": "address", "label": "地址", "searchable": true},
                {"name": "port", "label": "端口"},
                {"name": "tunnelAddress", "label": "安全网络地址"},
                {"name": "isMesh", "label": "使用Agent",
                 "quickEdit": {"mode": "inline", "type": "switch", "saveImmediately": true}},
                {"name": "webRuleId", "label": "WEB对接规则", "type": "tpl", "tpl": "${webRuleNames[webRuleId]}"},
                {"name": "account", "label": "账号", "type": "each", "items": {"type": "tpl", "tpl": "<span class='label label-info m-r-xs'>${username}</span>"}},
                {"name": "createAt", "label": "创建时间", "sortable": true},
                {"type": "operation", "label": "操作",
                 "buttons": [
                   {"type": "button", "label": "修改", "level": "link", "actionType": "dialog",
                    "dialog": {"title": "修改资产",
                               "body": {"type": "form", "api": "post:/asset/edit", "reload": "assets?gid=0",
                                        "body": [{"type": "hidden", "name": "id"},
                      {"type": "input-text", "name": "name", "label": "名称", "required": true},
                      {"type": "input-text", "name": "address", "label": "IP地址"},
                      {"type": "select", "name": "app", "label": "应用类型", "required": true, "value": "tcp",
                       "options": [{"label": "RDP", "value": "rdp"}, {"label": "SSH", "value": "ssh"}, {"label": "WEB", "value": "web"},
                                   {"label": "TCP", "value": "tcp"}, {"label": "UDP", "value": "udp"}],
                       "onEvent": {"change": {"actions": [
                         {"actionType": "setValue", "componentId": "assetPortEdit", "expression": "${event.data.value == 'rdp'}", "args": {"value": 3389}},
                         {"actionType": "setValue", "componentId": "assetPortEdit", "expression": "${event.data.value == 'ssh'}", "args": {"value": 22}},
                         {"actionType": "setValue", "componentId": "assetPortEdit", "expression": "${event.data.value == 'web'}", "args": {"value": 80}}
                       ]}}},
                      {"type": "input-number", "name": "port", "id": "assetPortEdit", "label": "端口", "required": true, "min": 1, "max": 65535},
                      {"type": "switch", "name": "isMesh", "label": "使用Agent", "labelRemark": "使用Agent地址而非资产本身地址通信"},
                      
                      {"type": "tree-select", "autoCheckChildren": false, "name": "groupIDs", "label": "资产组", "multiple": true, "searchable": true,
                       "joinValues": false, "extractValue": true, "source": "${groupOptions}"}
                                        ]}}},
                   {"type": "button", "label": "密钥文件", "level": "link", "actionType": "url",
                    "url": "/asset/keyFile?id=${id}", "blank": false},
                   {"type": "button", "label": "账号", "level": "link", "actionType": "dialog",
                    "dialog": {
                      "title": "编辑资产账号",
                      "body": {
                        "type": "form",
                        "api": {"method": "post", "url": "/account/update",
                                "data": {"assetId": "${id}", "account": "${account}"},
                                "requestAdaptor": "api.data.account = (api.data.account || []).map(function (a) { return {id: a.id || 0, assetId: api.data.assetId, username: a.username, password: a.password}; }); return api;"},
                        "body": [
                          {"type": "combo", "name": "account", "multiple": true, "label": false, "addButtonText": "新增账号",
                           "deleteApi": {"method": "post", "url": "/account/del", "data": {"id": "${id}"},
                                         "requestAdaptor": "api.data = {id: String(api.data.id)}; return api;"},
                           "deleteConfirmText": "确认要删除？",
                           "items": [
                             {"type": "input-text", "name": "username", "label": "账号", "required": true},
                             {"type": "input-password", "name": "password", "label": "密码", "required": true}
                           ]}
                        ]
                      }
                    }},
                   {"type": "button", "label": "可访问", "level": "link", "actionType": "dialog",
                    "dialog": {"title": "可访问：${name}", "size": "lg", "actions": [{"type": "button", "label": "关闭", "actionType": "close"}],
                               "body": {"type": "service", "api": {"method": "post", "url": "/asset/reach", "data": {"id": "${id}"}},
                                        "body": {"type": "table", "source": "${items}", "placeholder": "没有用户可以访问", "className": "veyra-reach",
                                                 "columns": [{"name": "username", "label": "用户名"}, {"name": "nickname", "label": "昵称"},
                                                             {"name": "tunnelAddress", "label": "安全网络地址"}, {"name": "accounts", "label": "账号", "type": "each", "items": {"type": "tpl", "tpl": "<span class='label label-info m-r-xs'>${username}</span>"}}, {"name": "ruleIds", "label": "授权规则", "type": "tpl", "tpl": "${JOIN(ruleIds, ', ')}"}]}}}},
                   {"type": "button", "label": "删除", "level": "link", "className": "text-danger",
                    "actionType": "ajax", "confirmText": "确认要删除？", "api": "post:/asset/del"}
                 ]}
              ]
            }
          ]
        }
      ]
    }
  }
]);
</script>
</body>
</html>
