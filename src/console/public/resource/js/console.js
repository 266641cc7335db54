// The console's frame around one amis page description: the browser
// title, the toolbar, the page body and the footer, and the bridge from
// the server's reply envelope {"status", "message", "data"} to the
// {"status", "msg", "data"} that amis reads.
(function () {
  'use strict';

  // amis wants an object as the data of a reply; list replies are handed
  // over as {"items": list} and an empty reply as {}.
  function replyData(data) {
    if (Array.isArray(data)) return {items: data};
    if (data === null || data === undefined || typeof data !== 'object') return {};
    return data;
  }

  function fetcher(api) {
    var method = (api.method || 'get').toUpperCase();
    var init = {method: method, credentials: 'same-origin', headers: {}};
    if (method !== 'GET' && method !== 'HEAD') {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(api.data === undefined ? {} : api.data);
    }
    return fetch(api.url, init).then(function (response) {
      return response.text().then(function (text) {
        var reply;
        try {
          reply = JSON.parse(text);
        } catch (e) {
          reply = {status: response.status || 1, message: text || response.statusText};
        }
        return {
          status: 200,
          headers: {},
          data: {status: reply.status, msg: reply.message || '', data: replyData(reply.data)}
        };
      });
    });
  }

  // A group tree of the API (nodes "id", "label", "children") as amis
  // options whose value is the group id: the group pickers.
  function treeOptions(nodes) {
    return (nodes || []).map(function (n) {
      var o = {label: n.label, value: n.value || n.id, id: n.id};
      if (n.children && n.children.length) o.children = treeOptions(n.children);
      return o;
    });
  }

  // A picker tree of the API (groups holding user, asset or account leaves)
  // as amis options in which only the leaves carry a value. With the
  // pickers' "autoCheckChildren": false a node without a value cannot be
  // checked, and checking every member of a group does not turn into the
  // group: a user or asset picker must send member ids, never a group's.
  function memberOptions(nodes) {
    return (nodes || []).map(function (n) {
      var o = {label: n.label || n.id, id: n.id};
      if (n.value) o.value = n.value;
      if (n.children && n.children.length) o.children = memberOptions(n.children);
      return o;
    });
  }

  // The lists of a rule as POST /rule/add and /rule/update read them: a
  // member under several groups is one pick, sent once.
  window.veyraRuleRequest = function (api) {
    var data = Object.assign({}, api.data);
    ['userGroupId', 'userId', 'assetGroupId', 'assetId', 'accountId'].forEach(function (key) {
      if (!Array.isArray(data[key])) return;
      data[key] = data[key].filter(function (v, i, all) { return v !== '' && v != null && all.indexOf(v) === i; });
    });
    return Object.assign({}, api, {data: data});
  };

  // Adaptor of GET /user/group and /asset/group replies: "options", the
  // tree under a fixed root "0" that can be neither edited nor removed;
  // "groupOptions", the bare groups; "groupNames", group id to name.
  window.veyraGroupTree = function (payload, rootLabel) {
    var groups = treeOptions(payload.data && payload.data.tree);
    var names = {};
    (function collect(list) {
      list.forEach(function (g) { names[g.value] = g.label; if (g.children) collect(g.children); });
    })(groups);
    var data = Object.assign({}, payload.data, {
      options: [{label: rootLabel, value: '0', id: '0', editable: false, removable: false, children: groups}],
      groupOptions: groups,
      groupNames: names
    });
    return Object.assign({}, payload, {data: data});
  };
  window.veyraTreeOptions = treeOptions;
  window.veyraMemberOptions = memberOptions;

  // A form that fails its checks says so beside each field. amis adds a
  // summary as a toast and in a dialog's footer, and the footer kept it
  // after the field was put right: every form of `schema` goes without the
  // summary (as amis's own prompts do) and every dialog without the footer
  // line, which a server's refusal does not need either (it is a toast).
  function quietChecks(schema) {
    if (Array.isArray(schema)) {
      schema.forEach(quietChecks);
    } else if (schema && typeof schema === 'object') {
      if (schema.type === 'form') {
        schema.messages = Object.assign({validateFailed: ''}, schema.messages);
      }
      Object.keys(schema).forEach(function (key) {
        var value = schema[key];
        if (key === 'dialog' && value && typeof value === 'object' && !('showErrorMsg' in value)) value.showErrorMsg = false;
        quietChecks(value);
      });
    }
    return schema;
  }

  // Renders `body` (a list of amis schemas) inside the common frame.
  // values: the page's template variables ("name", "alert", ...). The
  // page's name stays out of the data scope: every form below would
  // otherwise start with it in its own "name" field.
  window.veyraPage = function (values, toolbar, foot, body) {
    document.title = 'Veyra-' + values.name;
    var data = Object.assign({}, values);
    delete data.name;
    var amis = amisRequire('amis/embed');
    amis.embed('#root', {
      type: 'page',
      title: 'Veyra',
      data: data,
      body: quietChecks([toolbar].concat(body, [foot]))
    }, {locale: 'zh-CN'}, {
      fetcher: fetcher,
      jumpTo: function (to) { window.location.href = to; },
      isCurrentUrl: function (to) { return to === window.location.pathname; },
      theme: 'cxd'
    });
  };
})();
