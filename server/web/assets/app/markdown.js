// Markdown notes as the reader sees them, rendered by markdown-it with raw
// HTML off, so every tag in a note shows as text. Nothing rendered loads
// anything by itself: an image becomes its description, and the only links
// made are absolute http(s) and mailto ones, which open in a new tab without
// an opener or a referrer. A relative link would lead to the service's own
// paths, its API among them, so it stays text.
import MarkdownIt from 'markdown-it';

const markdown = new MarkdownIt('default', { html: false, linkify: true, typographer: false });
// Only addresses written with their scheme become links, never a bare
// "example.com".
markdown.linkify.set({ fuzzyLink: false, fuzzyEmail: false });

const SAFE_LINK = /^(?:https?:\/\/|mailto:)/i;
markdown.validateLink = (url) => SAFE_LINK.test(url.trim());

markdown.renderer.rules.link_open = (tokens, index, options, env, renderer) => {
  tokens[index].attrSet('target', '_blank');
  tokens[index].attrSet('rel', 'noopener noreferrer');
  return renderer.renderToken(tokens, index, options);
};

markdown.renderer.rules.image = (tokens, index, options, env, renderer) => {
  const description = renderer.renderInlineAsText(tokens[index].children, options, env);
  const text = description ? `image: ${description}` : 'image';
  return `<span class="image">[${markdown.utils.escapeHtml(text)}]</span>`;
};

// Replaces the content of `container` with `text` rendered.
export function renderMarkdown(text, container) {
  container.innerHTML = markdown.render(text);
}
