{{> page/head.html}}
<script src="/resource/js/sm3.js"></script>
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {
    "type": "service", "name": "userGroups", "id": "userGroupsService",
    "api": {"method": "get", "url": "/user/group", "adaptor": "return veyraGroupTree(payload, '所有用户');"},
    "body": {
    "type": "grid",
    "columns": [
      {
        "md": 3,
        "body": {
          "type": "form", "wrapWithPanel": false, "target": "users", "submitOnChange": true,
          "body": [
            {
              "type": "input-tree", "name": "gid", "label": false, "value": "0", "id": "userGroupTree",
              "creatable": true, "editable": true, "removable": true, "initiallyOpen": true,
              "rootCreatable": true, "rootCreateTip": "添加顶级分组", "createTip": "添加子分组",
              "editTip": "编辑分组", "removeTip": "删除分组",
              "source": "${options}",
              "addApi": "post:/user/group/add",
              "editApi": "post:/user/group/edit",
              "deleteApi": "post:/user/group/del",
              "onEvent": {"add": {"actions": [{"actionType": "reload", "componentId": "userGroupsService"}]}, "edit": {"actions": [{"actionType": "reload", "componentId": "userGroupsService"}]}, "delete": {"actions": [{"actionType": "reload", "componentId": "userGroupsService"}]}}
            }
          ]
        }
      },
      {
        "md": 9,
        "body": [
          {{> page/alert.json}},
          {
            "type": "crud", "syncLocation": false, "name": "users", "loadDataOnce": true, "placeholder": "请选择分组", "visibleOn": "${options}",
            "api": {"method": "post", "url": "/user", "data": {"id": "${gid || '0'}"}},
            "quickSaveItemApi": "post:/user/edit",
            "headerToolbar": [
              {
                "type": "button", "label": "新增", "level": "primary", "actionType": "dialog",
                "dialog": {
                  "title": "新增用户",
                  "body": {
                    "type": "form", "name": "userAdd",
                    "api": {
                      "method": "post", "url": "/user/add",
                      "data": {"username": "${username}", "password": "${password}", "nickname": "${nickname}", "groupIDs": "${groupIDs}"},
                      "requestAdaptor": "api.data = Object.assign({}, api.data, {password: sm3(api.data.password), groupIDs: api.data.groupIDs || []}); return api;"
                    },
                    "body": [
                      {"type": "input-text", "name": "username", "label": "登录名", "required": true,
                       "validations": {"isAlphanumeric": true}},
                      {"type": "input-password", "name": "password", "label": "密码", "required": true,
                       "validations": {"matchRegexp": "/^(?=.*[a-z])(?=.*[A-Z])(?=.*[0-9])(?=.*[$@!%*#?&.\\]])[A-Za-z0-9$@!%*#?&.\\]]{8}/"},
                       "validationErrors": {"matchRegexp": "密码至少8位，必须包含至少一个数字、一个大写字母、一个小写字母、一个特殊字符（允许 $@!%*#?&.]），且只能使用字母、数字和这些特殊字符"}},
                      {"type": "input-text", "name": "nickname", "label": "昵称", "required": true},
                      {"type": "tree-select", "autoCheckChildren": false, "name": "groupIDs", "label": "用户组", "multiple": true, "searchable": true,
                       "joinValues": false, "extractValue": true,
                       "source": "${groupOptions}"}
                    ]
                  }
                }
              },
              "reload"
            ],
            "columns": [
              {"name": "groupIDs", "label": "分组",
               "quickEdit": {"mode": "inline", "type": "tree-select", "autoCheckChildren": false, "multiple": true, "saveImmediately": true,
                             "joinValues": false, "extractValue": true,
                             "source": "${groupOptions}"}},
              {"name": "username", "label": "用户名", "searchable": true, "sortable": true},
              {"name": "nickname", "label": "昵称", "searchable": true,
               "quickEdit": {"type": "input-text", "saveImmediately": true}},
              {"name": "tunnelAddress", "label": "安全网络地址", "searchable": true},
              {"name": "isAdmin", "label": "管理员",
               "quickEdit": {"mode": "inline", "type": "switch", "onText": "是", "offText": "否", "saveImmediately": true}},
              {"name": "createAt", "label": "创建时间", "sortable": true},
              {"type": "operation", "label": "操作",
               "buttons": [{"type": "button", "label": "可访问", "level": "link", "actionType": "dialog",
                            "dialog": {"title": "可访问：${username}", "size": "lg", "actions": [{"type": "button", "label": "关闭", "actionType": "close"}],
                                       "body": {"type": "service", "api": {"method": "post", "url": "/user/reach", "data": {"id": "${id}"}},
                                                "body": {"type": "table", "source": "${items}", "placeholder": "没有可访问的资产", "className": "veyra-reach",
                                                         "columns": [{"name": "name", "label": "资产"}, {"name": "app", "label": "应用"},
                                                                     {"name": "address", "label": "地址"}, {"name": "port", "label": "端口"},
                                                                     {"name": "accounts", "label": "账号", "type": "each", "items": {"type": "tpl", "tpl": "<span class='label label-info m-r-xs'>${username}</span>"}}, {"name": "ruleIds", "label": "授权规则", "type": "tpl", "tpl": "${JOIN(ruleIds, ', ')}"}]}}}},
                           {"type": "button", "label": "删除", "level": "link", "className": "text-danger",
                            "actionType": "ajax", "confirmText": "确认要删除？", "api": "post:/user/del"}]}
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
