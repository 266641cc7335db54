{{> page/head.html}}
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {{> page/alert.json}},
  {
    "type": "service", "name": "rules", "id": "rulesService", "api": {"method": "get", "url": "/rule/list", "adaptor": "var d = payload.data; d.userGroupOptions = veyraTreeOptions(d.userGroupsTree); d.userOptions = veyraMemberOptions(d.userSelectTree); d.assetGroupOptions = veyraTreeOptions(d.assetGroupsTree); d.assetOptions = veyraMemberOptions(d.assetSelectTree); d.accountOptions = veyraMemberOptions(d.accountSelectTree); return payload;"},
    "body": [
      {
        "type": "collapse-group",
        "body": [
          {
            "type": "collapse", "collapsed": true,
            "header": {"type": "tpl", "tpl": "系统模式：${mode == 'open' ? '开放模式' : mode == 'gateway' ? '网关模式' : mode == 'router' ? '路由模式' : mode}"},
            "body": [
              {"type": "form", "mode": "inline", "wrapWithPanel": false, "api": "post:/rule/changeMode", "reload": "rules",
               "body": [
                 {"type": "radios", "name": "mode", "label": false,
                  "options": [{"label": "开放模式", "value": "open"}, {"label": "网关模式", "value": "gateway"}, {"label": "路由模式", "value": "router"}]},
                 {"type": "submit", "label": "修改", "level": "primary"}
               ]},
              {"type": "tpl", "wrapperComponent": "div", "tpl": "开放模式：除IP黑名单外不做任何限制。"},
              {"type": "tpl", "wrapperComponent": "div", "tpl": "网关模式：用户只能访问Veyra服务器，通过服务器的WEB功能访问资产。"},
              {"type": "tpl", "wrapperComponent": "div", "tpl": "路由模式：用户既可通过服务器的WEB功能访问资产，也可以使用自己的工具通过安全网络直接访问资产。"}
            ]
          },
          {
            "type": "collapse", "collapsed": true, "header": "黑白名单",
            "body": [
              {"type": "tpl", "wrapperComponent": "div", "className": "m-b",
               "tpl": "黑白名单限制的是对服务器自身地址（包括SSH）的访问。"},
              {"type": "panel", "title": "IP白名单", "body": [{"type": "each", "name": "whiteIP", "items": {"type": "tag", "label": "${item}", "closable": true, "onEvent": {"close": {"actions": [{"actionType": "ajax", "api": {"method": "post", "url": "/rule/whiteIP/del", "data": {"ip": "${item}"}}}, {"actionType": "reload", "componentId": "rulesService"}]}}}}, {"type": "button", "label": "新增", "size": "sm", "className": "m-l", "actionType": "dialog", "dialog": {"title": "新增IP白名单", "body": {"type": "form", "api": "post:/rule/whiteIP/add", "reload": "rules", "body": [{"type": "input-text", "name": "ip", "label": "IP白名单", "required": true}]}}}]},
              {"type": "panel", "title": "端口白名单", "body": [{"type": "each", "name": "whitePort", "items": {"type": "tag", "label": "${item}", "closable": true, "onEvent": {"close": {"actions": [{"actionType": "ajax", "api": {"method": "post", "url": "/rule/whitePort/del", "data": {"port": "${item}"}}}, {"actionType": "reload", "componentId": "rulesService"}]}}}}, {"type": "button", "label": "新增", "size": "sm", "className": "m-l", "actionType": "dialog", "dialog": {"title": "新增端口白名单", "body": {"type": "form", "api": "post:/rule/whitePort/add", "reload": "rules", "body": [{"type": "input-text", "name": "port", "label": "端口白名单", "required": true}]}}}]},
              {"type": "panel", "title": "IP黑名单", "body": [{"type": "each", "name": "blackIP", "items": {"type": "tag", "label": "${item}", "closable": true, "onEvent": {"close": {"actions": [{"actionType": "ajax", "api": {"method": "post", "url": "/rule/blackIP/del", "data": {"ip": "${item}"}}}, {"actionType": "reload", "componentId": "rulesService"}]}}}}, {"type": "button", "label": "新增", "size": "sm", "className": "m-l", "actionType": "dialog", "dialog": {"title": "新增IP黑名单", "body": {"type": "form", "api": "post:/rule/blackIP/add", "reload": "rules", "body": [{"type": "input-text", "name": "ip", "label": "IP黑名单", "required": true}]}}}]}
            ]
          }
        ]
      },
      {
        "type": "panel", "title": "访问控制规则",
        "body": [
          {"type": "tpl", "wrapperComponent": "div", "className": "m-b",
           "tpl": "默认为禁止所有，只有在访问控制规则中的访问才被允许。路由模式下也将根据访问控制规则中指定的资产IP作为目的IP进行判定是否允许通过安全网络访问"},
          {
            "type": "crud", "syncLocation": false, "name": "ruleTable", "source": "${rules}", "loadDataOnce": true,
            "tableLayout": "fixed", "className": "veyra-rule-table",
            "quickSaveItemApi": {"method": "post", "url": "/rule/update", "requestAdaptor": "return veyraRuleRequest(api);"},
            "headerToolbar": [
              {"type": "button", "label": "新增规则", "level": "primary", "actionType": "dialog",
               "dialog": {"title": "新增规则", "body": {"type": "form", "api": {"method": "post", "url": "/rule/add", "requestAdaptor": "return veyraRuleRequest(api);"}, "reload": "rules", "body": [{"type": "fieldSet", "title": "源", "body": [{"type": "tree-select", "autoCheckChildren": false, "name": "userGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userGroupOptions}", "label": "用户组"}, {"type": "switch", "name": "userRecur", "label": "用户组继承"}, {"type": "tree-select", "autoCheckChildren": false, "name": "userId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userOptions}", "label": "用户"}]}, {"type": "fieldSet", "title": "目的", "body": [{"type": "tree-select", "autoCheckChildren": false, "name": "assetGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetGroupOptions}", "label": "资产组"}, {"type": "switch", "name": "assetRecur", "label": "资产组继承"}, {"type": "tree-select", "autoCheckChildren": false, "name": "assetId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetOptions}", "label": "资产"}, {"type": "tree-select", "autoCheckChildren": false, "name": "accountId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${accountOptions}", "label": "账号"}]}, {"type": "switch", "name": "enable", "label": "是否启用", "value": true}]}}}
            ],
            "columns": [
              {"name": "id", "label": "ID", "sortable": true, "width": 90},
              {"name": "userRecur", "label": "用户组继承", "groupName": "源", "width": 96,
               "quickEdit": {"mode": "inline", "type": "switch", "saveImmediately": true}},
              {"name": "userGroupId", "label": "用户组", "width": 150, "groupName": "源", "quickEdit": {"mode": "inline", "saveImmediately": true, "type": "tree-select", "autoCheckChildren": false, "name": "userGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userGroupOptions}"}},
              {"name": "userId", "label": "用户", "width": 150, "groupName": "源", "quickEdit": {"mode": "inline", "saveImmediately": true, "type": "tree-select", "autoCheckChildren": false, "name": "userId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userOptions}"}},
              {"name": "assetRecur", "label": "资产组继承", "groupName": "目的", "width": 96,
               "quickEdit": {"mode": "inline", "type": "switch", "saveImmediately": true}},
              {"name": "assetGroupId", "label": "资产组", "width": 150, "groupName": "目的", "quickEdit": {"mode": "inline", "saveImmediately": true, "type": "tree-select", "autoCheckChildren": false, "name": "assetGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetGroupOptions}"}},
              {"name": "assetId", "label": "资产", "width": 150, "groupName": "目的", "quickEdit": {"mode": "inline", "saveImmediately": true, "type": "tree-select", "autoCheckChildren": false, "name": "assetId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetOptions}"}},
              {"name": "accountId", "label": "账号", "width": 150, "groupName": "目的", "quickEdit": {"mode": "inline", "saveImmediately": true, "type": "tree-select", "autoCheckChildren": false, "name": "accountId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${accountOptions}"}},
              {"name": "enable", "label": "状态", "width": 64, "type": "mapping", "map": {"true": "启用", "*": "禁用"}},
              {"name": "createAt", "label": "创建时间", "sortable": true, "width": 110},
              {"type": "operation", "label": "操作", "width": 110,
               "buttons": [
                 {"type": "button", "label": "修改", "level": "link", "actionType": "dialog",
                  "dialog": {"title": "修改规则", "body": {"type": "form", "api": {"method": "post", "url": "/rule/update", "requestAdaptor": "return veyraRuleRequest(api);"}, "reload": "rules",
                                                       "body": [{"type": "hidden", "name": "id"}, {"type": "fieldSet", "title": "源", "body": [{"type": "tree-select", "autoCheckChildren": false, "name": "userGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userGroupOptions}", "label": "用户组"}, {"type": "switch", "name": "userRecur", "label": "用户组继承"}, {"type": "tree-select", "autoCheckChildren": false, "name": "userId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${userOptions}", "label": "用户"}]}, {"type": "fieldSet", "title": "目的", "body": [{"type": "tree-select", "autoCheckChildren": false, "name": "assetGroupId", "multiple": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetGroupOptions}", "label": "资产组"}, {"type": "switch", "name": "assetRecur", "label": "资产组继承"}, {"type": "tree-select", "autoCheckChildren": false, "name": "assetId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${assetOptions}", "label": "资产"}, {"type": "tree-select", "autoCheckChildren": false, "name": "accountId", "multiple": true, "onlyLeaf": true, "searchable": true, "clearable": true, "joinValues": false, "extractValue": true, "source": "${accountOptions}", "label": "账号"}]}, {"type": "switch", "name": "enable", "label": "是否启用", "value": true}]}}},
                 {"type": "button", "label": "删除", "level": "link", "className": "text-danger", "actionType": "ajax",
                  "confirmText": "确认要删除？", "api": "post:/rule/del", "reload": "rules"}
               ]}
            ]
          }
        ]
      }
    ]
  }
]);
</script>
</body>
</html>
