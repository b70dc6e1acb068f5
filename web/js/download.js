// Files handed to the user: a Blob behind a temporary link.

export function download(name, blob) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function csvField(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return /[",\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// header: column names; columns: arrays of equal length (time first).
export function csvText(header, columns) {
  const lines = [header.map(csvField).join(',')];
  const n = columns.length ? columns[0].length : 0;
  for (let i = 0; i < n; ++i) lines.push(columns.map((c) => csvField(c[i])).join(','));
  return lines.join('\n') + '\n';
}

export function downloadCsv(name, header, columns) {
  download(name, new Blob([csvText(header, columns)], { type: 'text/csv' }));
}
