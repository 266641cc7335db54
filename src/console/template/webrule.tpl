{{> page/head.html}}
<script>
veyraPage({"name": {{name}}, "alert": {{alert}}, "UserAddr": {{UserAddr}}}, {{> page/toolbar.json}}, {{> page/foot.json}}, [
  {{> page/alert.json}},
  {
    "type": "panel", "title": "说明",
    "body": {"type": "tpl", "tpl": "<ol><li>参数 \u007b{username}} 和 \u007b{password}} 会被替换为账号的用户名和密码；</li><li>ID 必须以 # 开头；</li><li>DOM 指复制的选择器（selector）；</li><li>本地测试需要本机安装 Chrome，且不会替换用户名和密码；</li><li>不支持验证码。</li></ol>"}
  },
  {
    "type": "crud", "syncLocation": false, "name": "webRules", "api": "get:/webrule/list", "loadDataOnce": true,
    "headerToolbar": [
      {"type": "button", "label": "新增规则", "level": "primary", "actionType": "dialog",
       "dialog": {"title": "新增规则", "size": "lg", "body": {"type": "form", "api": "post:/webrule/add", "body": [{"type": "input-text", "name": "name", "label": "名称", "required": true}, {"type": "input-text", "name": "loginUrl", "label": "登录URL"}, {"type": "input-text", "name": "redirectUrl", "label": "登录成功跳转URL"}, {"type": "combo", "name": "rules", "label": "规则", "required": true, "multiple": true, "addButtonText": "新增步骤", "items": [{"type": "select", "name": "action", "label": "动作", "required": true, "options": [{"label": "[ID]等待Visible", "value": "WaitVisibleByID"}, {"label": "[ID]等待Ready", "value": "WaitReadyByID"}, {"label": "[ID]设置值", "value": "SetValueByID"}, {"label": "[DOM]发送值", "value": "SendKeysByQuery"}, {"label": "[ID]点击", "value": "ClickByID"}, {"label": "[DOM]提交", "value": "SubmitByQueqry"}, {"label": "等待微秒", "value": "Sleep"}]}, {"type": "input-text", "name": "key", "label": "对象"}, {"type": "input-text", "name": "value", "label": "参数"}]}]}}},
      "reload"
    ],
    "columns": [
      {"name": "id", "label": "ID", "sortable": true},
      {"name": "name", "label": "名称", "searchable": true},
      {"name": "loginUrl", "label": "登录URI"},
      {"name": "redirectUrl", "label": "登录成功跳转URI"},
      {"name": "rules", "label": "规则", "type": "each",
       "items": {"type": "wrapper", "size": "none", "body": [
         {"type": "mapping", "name": "action", "map": {"WaitVisibleByID": "[ID]等待Visible", "WaitReadyByID": "[ID]等待Ready", "SetValueByID": "[ID]设置值", "SendKeysByQuery": "[DOM]发送值", "ClickByID": "[ID]点击", "SubmitByQueqry": "[DOM]提交", "Sleep": "等待微秒", "*": "${action}"}},
         {"type": "tpl", "tpl": " 对象：${key} 参数：${value}"}]}},
      {"name": "createAt", "label": "创建时间", "sortable": true},
      {"type": "operation", "label": "操作",
       "buttons": [
         {"type": "button", "label": "本地测试", "level": "link", "actionType": "dialog",
          "dialog": {"title": "本地测试WEB对接",
                     "body": {"type": "form",
                              "api": {"method": "post", "url": "http://${UserAddr}/webRuleTest", "data": {"url": "${url}", "rules": "${rules}"}},
                              "body": [{"type": "input-text", "name": "url", "label": "登录URL", "required": true}]}}},
         {"type": "button", "label": "修改", "level": "link", "actionType": "dialog",
          "dialog": {"title": "修改规则", "size": "lg",
                     "body": {"type": "form", "api": "post:/webrule/update", "body": [{"type": "hidden", "name": "id"}, {"type": "input-text", "name": "name", "label": "名称", "required": true}, {"type": "input-text", "name": "loginUrl", "label": "登录URL"}, {"type": "input-text", "name": "redirectUrl", "label": "登录成功跳转URL"}, {"type": "combo", "name": "rules", "label": "规则", "required": true, "multiple": true, "addButtonText": "新增步骤", "items": [{"type": "select", "name": "action", "label": "动作", "required": true, "options": [{"label": "[ID]等待Visible", "value": "WaitVisibleByID"}, {"label": "[ID]等待Ready", "value": "WaitReadyByID"}, {"label": "[ID]设置值", "value": "SetValueByID"}, {"label": "[DOM]发送值", "value": "SendKeysByQuery"}, {"label": "[ID]点击", "value": "ClickByID"}, {"label": "[DOM]提交", "value": "SubmitByQueqry"}, {"label": "等待微秒", "value": "Sleep"}]}, {"type": "input-text", "name": "key", "label": "对象"}, {"type": "input-text", "name": "value", "label": "参数"}]}]}}},
         {"type": "button", "label": "删除", "level": "link", "className": "text-danger", "actionType": "ajax",
          "confirmText": "确认要删除？", "api": "post:/webrule/del"}
       ]}
    ]
  }
]);
</script>
</body>
</html>
